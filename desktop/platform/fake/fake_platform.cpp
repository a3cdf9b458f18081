#include "desktop/platform/fake/fake_platform.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace larkspire::desktop::fake {

const DisplayInfo* FakeDisplayProbe::findLocked(DisplayId id) const {
  for (const auto& d : s_.displays)
    if (d.id == id) return &d;
  return nullptr;
}

bool FakeDisplayProbe::captureAllowed() {
  std::lock_guard lk(m_);
  return s_.captureAllowed;
}

bool FakeDisplayProbe::inputTrusted() {
  std::lock_guard lk(m_);
  return s_.inputTrusted;
}

DisplayId FakeDisplayProbe::mainDisplay() {
  std::lock_guard lk(m_);
  for (const auto& d : s_.displays)
    if (d.primary) return d.id;
  return s_.displays.empty() ? 0 : s_.displays.front().id;
}

std::vector<DisplayInfo> FakeDisplayProbe::displays() {
  std::lock_guard lk(m_);
  return s_.displays;
}

Rect FakeDisplayProbe::bounds(DisplayId id) {
  std::lock_guard lk(m_);
  const DisplayInfo* d = findLocked(id);
  return d ? d->bounds : Rect{};
}

int FakeDisplayProbe::pixelWidth(DisplayId id) {
  std::lock_guard lk(m_);
  const DisplayInfo* d = findLocked(id);
  return d ? d->pixelWidth : 0;
}

bool FakeDisplayProbe::online(DisplayId id) {
  std::lock_guard lk(m_);
  return findLocked(id) && !s_.offline.count(id);
}

bool FakeDisplayProbe::asleep(DisplayId id) {
  std::lock_guard lk(m_);
  return s_.asleep.count(id) != 0;
}

std::optional<SessionState> FakeDisplayProbe::session() {
  std::lock_guard lk(m_);
  return s_.session;
}

namespace {
const char* mouseName(MouseEventType t) {
  switch (t) {
    case MouseEventType::leftDown: return "leftDown";
    case MouseEventType::leftUp: return "leftUp";
    case MouseEventType::leftDragged: return "leftDragged";
    case MouseEventType::rightDown: return "rightDown";
    case MouseEventType::rightUp: return "rightUp";
    case MouseEventType::rightDragged: return "rightDragged";
    case MouseEventType::otherDown: return "otherDown";
    case MouseEventType::otherUp: return "otherUp";
    case MouseEventType::otherDragged: return "otherDragged";
    case MouseEventType::moved: return "moved";
  }
  return "?";
}
}  // namespace

bool FakeEventSink::postMouse(MouseEventType type, Point at, int button, int clickState, std::uint64_t flags) {
  std::lock_guard lk(m_);
  if (fail_) return false;
  events_.push_back(fmt::format("mouse {} {} ({},{}) clicks={} flags={:#x}", mouseName(type), button, at.x, at.y,
                                clickState, flags));
  return true;
}

bool FakeEventSink::postScroll(std::int32_t wheel1, std::int32_t wheel2, std::uint64_t flags) {
  std::lock_guard lk(m_);
  if (fail_) return false;
  events_.push_back(fmt::format("scroll {} {} flags={:#x}", wheel1, wheel2, flags));
  return true;
}

bool FakeEventSink::postKey(std::uint16_t keyCode, bool down, bool autorepeat, std::uint64_t flags) {
  std::lock_guard lk(m_);
  if (fail_) return false;
  events_.push_back(fmt::format("key {} {}{} flags={:#x}", keyCode, down ? "down" : "up", autorepeat ? " repeat" : "",
                                flags));
  return true;
}

bool FakeEventSink::postText(std::u16string_view chunk) {
  std::lock_guard lk(m_);
  if (fail_) return false;
  events_.push_back(fmt::format("text {} units", chunk.size()));
  return true;
}

std::optional<Point> FakeEventSink::cursorPosition() {
  std::lock_guard lk(m_);
  return cursor_;
}

std::vector<std::string> FakeEventSink::events() {
  std::lock_guard lk(m_);
  return events_;
}

void FakeEventSink::setCursor(Point p) {
  std::lock_guard lk(m_);
  cursor_ = p;
}

void FakeEventSink::failAll(bool fail) {
  std::lock_guard lk(m_);
  fail_ = fail;
}

std::int64_t FakeClipboardStore::changeCount() {
  std::lock_guard lk(m_);
  return changes_;
}

std::set<ClipboardType> FakeClipboardStore::offered(Deadline) {
  std::lock_guard lk(m_);
  std::set<ClipboardType> out;
  for (auto& [t, b] : items_) out.insert(t);
  return out;
}

std::optional<std::vector<std::uint8_t>> FakeClipboardStore::read(ClipboardType type, std::size_t cap,
                                                                  Deadline deadline) {
  std::unique_lock lk(m_);
  if (silent_) {
    lk.unlock();
    std::this_thread::sleep_until(deadline);
    return std::nullopt;
  }
  if (changeOnRead_) {
    changeOnRead_ = false;
    ++changes_;
  }
  auto it = items_.find(type);
  if (it == items_.end()) return std::nullopt;
  std::vector<std::uint8_t> out(it->second.begin(), it->second.begin() + std::min(it->second.size(), cap + 1));
  return out;
}

bool FakeClipboardStore::write(ClipboardType type, std::vector<std::uint8_t> bytes) {
  std::lock_guard lk(m_);
  if (refuse_) return false;
  items_.clear();
  items_[type] = std::move(bytes);
  ++changes_;
  ++writes_;
  return true;
}

void FakeClipboardStore::set(std::map<ClipboardType, std::vector<std::uint8_t>> items) {
  std::lock_guard lk(m_);
  items_ = std::move(items);
  ++changes_;
}

std::map<ClipboardType, std::vector<std::uint8_t>> FakeClipboardStore::items() {
  std::lock_guard lk(m_);
  return items_;
}

void FakeClipboardStore::setSilent(bool silent) {
  std::lock_guard lk(m_);
  silent_ = silent;
}

void FakeClipboardStore::changeOnNextRead() {
  std::lock_guard lk(m_);
  changeOnRead_ = true;
}

void FakeClipboardStore::refuseWrites(bool refuse) {
  std::lock_guard lk(m_);
  refuse_ = refuse;
}

int FakeClipboardStore::writes() {
  std::lock_guard lk(m_);
  return writes_;
}

void FakeCapture::startCapture(DisplayId display, CaptureMedia media, int maxWidth, int fps, double quality) {
  std::lock_guard lk(m_);
  starts_.push_back({display, media, maxWidth, fps, quality});
}

void FakeCapture::stopCapture() {
  std::lock_guard lk(m_);
  ++stops_;
  snap_ = {};
  packets_.clear();
}

CaptureSnapshot FakeCapture::snapshot() {
  std::lock_guard lk(m_);
  return snap_;
}

SharedBytes FakeCapture::takeJpeg() {
  std::lock_guard lk(m_);
  return snap_.image;
}

bool FakeCapture::frameReady() {
  std::lock_guard lk(m_);
  return snap_.ready;
}

Bytes FakeCapture::takePacket() {
  std::lock_guard lk(m_);
  if (packets_.empty()) return {};
  Bytes p = std::move(packets_.front());
  packets_.pop_front();
  return p;
}

void FakeCapture::setFrame(Bytes jpeg) {
  std::lock_guard lk(m_);
  snap_.active = snap_.ready = !jpeg.empty();
  snap_.image = std::make_shared<const Bytes>(std::move(jpeg));
}

void FakeCapture::setSnapshot(CaptureSnapshot s) {
  std::lock_guard lk(m_);
  snap_ = std::move(s);
}

void FakeCapture::queuePacket(Bytes packet) {
  std::lock_guard lk(m_);
  packets_.push_back(std::move(packet));
}

std::vector<FakeCapture::Start> FakeCapture::starts() {
  std::lock_guard lk(m_);
  return starts_;
}

int FakeCapture::stops() {
  std::lock_guard lk(m_);
  return stops_;
}

}  // namespace larkspire::desktop::fake
