// input_bench: synthetic input on an Xvfb of its own. Prints, for pointer moves and key
// taps posted through the X11 sink, the events per second and the latency from posting to
// the server's acknowledgement (a GetInputFocus round trip after each); then the same for
// pointer requests through the whole engine (JSON, gates, injection), and the typing rate
// of text through the keymap and through borrowed keycodes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "desktop/backend.hpp"
#include "desktop/input/key_codes.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "desktop/platform/x11/x11_connection.hpp"
#include "desktop/platform/x11/x11_event_sink.hpp"
#include "xvfb.hpp"

using namespace larkspire::desktop;
using Steady = std::chrono::steady_clock;

namespace {

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::size_t events, Steady::duration total, std::vector<double> latencies) {
  std::sort(latencies.begin(), latencies.end());
  double mean = std::accumulate(latencies.begin(), latencies.end(), 0.0) / double(latencies.size());
  double p95 = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
  std::printf("%-34s %7zu events  %10.0f events/s  ack latency mean %.3f ms  p95 %.3f ms\n", what, events,
              double(events) / (ms(total) / 1000), mean, p95);
}

std::string utf8(char32_t cp) {
  std::string s;
  s += char(0xE0 | (cp >> 12));
  s += char(0x80 | ((cp >> 6) & 0x3F));
  s += char(0x80 | (cp & 0x3F));
  return s;
}

}  // namespace

int main() {
  lk::test::Xvfb x("1920x1080x24");
  if (!x.running()) {
    std::fprintf(stderr, "Xvfb did not start: %s\n", x.error().c_str());
    return 1;
  }
  auto connection = std::make_shared<x11::Connection>(x.display(), systemClock());
  x11::X11EventSink sink(connection);
  if (!sink.sync()) {
    std::fprintf(stderr, "no X connection\n");
    return 1;
  }

  {  // pointer moves
    constexpr int kMoves = 10000;
    std::vector<double> lat;
    lat.reserve(kMoves);
    auto start = Steady::now();
    for (int i = 0; i < kMoves; ++i) {
      auto t0 = Steady::now();
      sink.postMouse(MouseEventType::moved, {double(i % 1920), double((i * 7) % 1080)}, 0, 1, 0);
      sink.sync();
      lat.push_back(ms(Steady::now() - t0));
    }
    report("pointer moves (sink)", kMoves, Steady::now() - start, lat);

    start = Steady::now();
    for (int i = 0; i < kMoves; ++i) sink.postMouse(MouseEventType::moved, {double(i % 1920), 500}, 0, 1, 0);
    sink.sync();
    auto total = Steady::now() - start;
    std::printf("%-34s %7d events  %10.0f events/s  (one round trip at the end)\n", "pointer moves (sink, pipelined)",
                kMoves, kMoves / (ms(total) / 1000));
  }

  {  // key taps: down (with the auto-repeat query) and up
    constexpr int kTaps = 1000;
    const std::uint16_t keyA = *keyCodeForName("KeyA");
    std::vector<double> lat;
    auto start = Steady::now();
    for (int i = 0; i < kTaps; ++i) {
      auto t0 = Steady::now();
      sink.postKey(keyA, true, false, 0);
      sink.postKey(keyA, false, false, 0);
      sink.sync();
      lat.push_back(ms(Steady::now() - t0));
    }
    report("key taps (sink, down+up)", 2 * kTaps, Steady::now() - start, lat);
  }

  {  // pointer requests through the engine
    auto capture = std::make_unique<fake::FakeCapture>();
    capture->setFrame({0xFF, 0xD8, 0xFF, 0xD9});  // capture is not measured here
    DesktopBackend engine(makeX11Platform(x.display().c_str()), std::move(capture));
    engine.startSharing(engine.platform().display->mainDisplay(), 1920, 0.62, 30);
    auto ask = [&](const std::string& r) {
      return engine.handleRequest({reinterpret_cast<const std::uint8_t*>(r.data()), r.size()}).str();
    };
    if (ask(R"({"type":"control","enabled":true})") != R"({"enabled":true,"ok":true})") {
      std::fprintf(stderr, "control could not be enabled\n");
      return 1;
    }
    auto& engineSink = dynamic_cast<x11::X11EventSink&>(*engine.platform().events);
    constexpr int kMoves = 10000;
    std::vector<double> lat;
    auto start = Steady::now();
    for (int i = 0; i < kMoves; ++i) {
      std::string r = R"({"type":"pointer","x":)" + std::to_string((i % 100) / 100.0) + R"(,"y":0.5})";
      auto t0 = Steady::now();
      ask(r);
      engineSink.sync();
      lat.push_back(ms(Steady::now() - t0));
    }
    report("pointer requests (engine)", kMoves, Steady::now() - start, lat);

    auto typeRate = [&](const char* what, const std::string& text, std::size_t characters) {
      auto t0 = Steady::now();
      std::string reply = ask(R"({"type":"text","text":")" + text + "\"}");
      engineSink.sync();
      double s = ms(Steady::now() - t0) / 1000;
      std::printf("%-34s %7zu chars   %10.0f chars/s   (%s)\n", what, characters, double(characters) / s,
                  reply.c_str());
    };
    std::string ascii;
    for (int i = 0; i < 2000; ++i) ascii += char('a' + i % 26);
    typeRate("text, ASCII (keymap)", ascii, 2000);
    std::string cjk;
    for (int i = 0; i < 2000; ++i) cjk += utf8(0x4E00 + char32_t(i % 500));
    typeRate("text, 500 distinct CJK (borrowed)", cjk, 2000);
    std::string few;
    for (int i = 0; i < 2000; ++i) few += utf8(0x4E00 + char32_t(i % 10));
    typeRate("text, 10 distinct CJK (borrowed)", few, 2000);
  }
  return 0;
}
