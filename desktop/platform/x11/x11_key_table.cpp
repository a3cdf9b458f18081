#include "desktop/platform/x11/x11_key_table.hpp"

#include <X11/keysym.h>

namespace larkspire::desktop::x11 {

namespace {
struct Row {
  std::uint16_t mac;
  XKey key;
};
// evdev codes from linux/input-event-codes.h.
constexpr Row kRows[] = {
    {0, {30, XK_a}},          {1, {31, XK_s}},           {2, {32, XK_d}},          {3, {33, XK_f}},
    {4, {35, XK_h}},          {5, {34, XK_g}},           {6, {44, XK_z}},          {7, {45, XK_x}},
    {8, {46, XK_c}},          {9, {47, XK_v}},           {11, {48, XK_b}},         {12, {16, XK_q}},
    {13, {17, XK_w}},         {14, {18, XK_e}},          {15, {19, XK_r}},         {16, {21, XK_y}},
    {17, {20, XK_t}},         {18, {2, XK_1}},           {19, {3, XK_2}},          {20, {4, XK_3}},
    {21, {5, XK_4}},          {22, {7, XK_6}},           {23, {6, XK_5}},          {24, {13, XK_equal}},
    {25, {10, XK_9}},         {26, {8, XK_7}},           {27, {12, XK_minus}},     {28, {9, XK_8}},
    {29, {11, XK_0}},         {30, {27, XK_bracketright}}, {31, {24, XK_o}},       {32, {22, XK_u}},
    {33, {26, XK_bracketleft}}, {34, {23, XK_i}},        {35, {25, XK_p}},         {36, {28, XK_Return}},
    {37, {38, XK_l}},         {38, {36, XK_j}},          {39, {40, XK_apostrophe}}, {40, {37, XK_k}},
    {41, {39, XK_semicolon}}, {42, {43, XK_backslash}},  {43, {51, XK_comma}},     {44, {53, XK_slash}},
    {45, {49, XK_n}},         {46, {50, XK_m}},          {47, {52, XK_period}},    {48, {15, XK_Tab}},
    {49, {57, XK_space}},     {50, {41, XK_grave}},      {51, {14, XK_BackSpace}}, {53, {1, XK_Escape}},
    // The command keys are the Super keys of a PC keyboard.
    {54, {126, XK_Super_R}},  {55, {125, XK_Super_L}},   {56, {42, XK_Shift_L}},   {58, {56, XK_Alt_L}},
    {59, {29, XK_Control_L}}, {60, {54, XK_Shift_R}},    {61, {100, XK_Alt_R}},    {62, {97, XK_Control_R}},
    {96, {63, XK_F5}},        {97, {64, XK_F6}},         {98, {65, XK_F7}},        {99, {61, XK_F3}},
    {100, {66, XK_F8}},       {101, {67, XK_F9}},        {103, {87, XK_F11}},      {109, {68, XK_F10}},
    {111, {88, XK_F12}},      {118, {62, XK_F4}},        {119, {107, XK_End}},     {120, {60, XK_F2}},
    {121, {109, XK_Next}},    {122, {59, XK_F1}},        {123, {105, XK_Left}},    {124, {106, XK_Right}},
    {125, {108, XK_Down}},    {126, {103, XK_Up}},       {117, {111, XK_Delete}},  {115, {102, XK_Home}},
    {116, {104, XK_Prior}},
};
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 81);
}  // namespace

std::optional<XKey> xKeyFor(std::uint16_t macKeyCode) {
  for (const Row& r : kRows)
    if (r.mac == macKeyCode) return r.key;
  return std::nullopt;
}

}  // namespace larkspire::desktop::x11
