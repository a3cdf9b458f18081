#include "app/option_tables.hpp"

namespace quorvel {

namespace {
constexpr std::array<Option<int>, 5> kFrameRates{{
    {{"5 FPS（省流量）", "5 FPS (saves data)"}, 5},
    {{"10 FPS（省流量）", "10 FPS (saves data)"}, 10},
    {{"15 FPS（更流畅）", "15 FPS (smoother)"}, 15},
    {{"30 FPS（推荐）", "30 FPS (recommended)"}, 30},
    {{"60 FPS（最高帧率）", "60 FPS (maximum)"}, 60},
}};
constexpr std::array<Option<const char*>, 2> kEncodings{{
    {{"自动 · HEVC 优先", "Auto · prefer HEVC"}, "auto"},
    {{"JPEG 兼容", "JPEG compatible"}, "jpeg"},
}};
constexpr std::array<Option<int>, 4> kFrameWidths{{
    {{"1280 px", "1280 px"}, 1280},
    {{"1600 px", "1600 px"}, 1600},
    {{"1920 px（推荐）", "1920 px (recommended)"}, 1920},
    {{"2560 px", "2560 px"}, 2560},
}};
}  // namespace

std::span<const Option<int>> frameRateOptions() { return kFrameRates; }
std::span<const Option<const char*>> encodingOptions() { return kEncodings; }
std::span<const Option<int>> frameWidthOptions() { return kFrameWidths; }

}  // namespace quorvel
