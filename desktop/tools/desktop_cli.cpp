// desktop-cli: sends each JSON argument through the engine's request callback, in order,
// and prints each reply on its own line ("<empty>" for length 0, "<binary N>" for a reply
// that is not JSON text, "<null>" for a NULL reply). The engine's "[LK]" lines go to stderr
// as well as to the system log, since whoever runs this tool is looking at them.
//
//   desktop-cli [--lang zh|en] [--share FPS,WIDTH,QUALITY] ARG...
//   ARG: a JSON request, or @wait-ready=SEC (poll "status" until "ready" is true; the
//        exit status is 1 when it never is), @sleep=MS, @save=FILE (the previous binary
//        reply into FILE), @collect-video=N,FILE (request "video_packet" until N packets
//        of one stream came, within 60 s, and write their media bytes into FILE: the
//        initialization segment of the first, then every fragment; a packet that starts
//        the stream again starts the file again; the exit status is 1 when fewer came).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app_settings.hpp"
#include "desktop/engine.hpp"
#include "desktop/platform/log.hpp"
#include "kit/json.hpp"
#include "larkspire_desktop.h"
#include "media_packet.hpp"

namespace {

struct Answer {
  bool null = false;
  std::vector<std::uint8_t> bytes;
};

Answer call(const std::string& request) {
  size_t n = 0;
  uint8_t* p = desktopRequestCallback(reinterpret_cast<const uint8_t*>(request.data()), request.size(), &n);
  Answer a;
  if (!p) {
    a.null = true;
    return a;
  }
  a.bytes.assign(p, p + n);
  desktopReplyFree(p, n);
  return a;
}

bool looksLikeJson(const std::vector<std::uint8_t>& b) {
  return !b.empty() && b.front() == '{' && kit::json::try_parse(std::string(b.begin(), b.end()),
                                                                kit::json::Duplicates::last_wins);
}

bool collectVideo(const std::string& spec) {
  auto comma = spec.find(',');
  if (comma == std::string::npos) return false;
  const long wanted = std::atol(spec.substr(0, comma).c_str());
  const std::string file = spec.substr(comma + 1);
  std::ofstream out(file, std::ios::binary);
  long got = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got < wanted && std::chrono::steady_clock::now() < deadline) {
    Answer a = call(R"({"type":"video_packet"})");
    if (a.null || a.bytes.empty() || looksLikeJson(a.bytes)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // The host's own check; its media bytes are the initialization segment on a reset
    // packet, then the fragment.
    auto packet = lk::parse_packet(a.bytes);
    if (!packet) {
      std::fprintf(stderr, "desktop-cli: packet %ld is not a video packet: %s\n", got + 1, packet.error().c_str());
      return false;
    }
    // A stream started again (the engine's queue overflowed, say) restarts its fragments'
    // numbers and times: fragments of two streams in one file are no stream a reader takes.
    if (got > 0 && packet->header.reset) {
      std::fprintf(stderr, "desktop-cli: the stream started again at packet %ld; collecting anew\n", got + 1);
      out.close();
      out.open(file, std::ios::binary | std::ios::trunc);
      got = 0;
    }
    out.write(reinterpret_cast<const char*>(a.bytes.data() + packet->media_offset),
              std::streamsize(packet->media_length));
    ++got;
  }
  out.close();
  if (!out || got < wanted) {
    std::fprintf(stderr, "desktop-cli: %ld of %ld video packets into %s\n", got, wanted, file.c_str());
    return false;
  }
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: desktop-cli [--lang zh|en] [--share FPS,WIDTH,QUALITY] REQUEST|@wait-ready=SEC|@sleep=MS|@save=FILE|@collect-video=N,FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace larkspire;
  std::vector<std::string> args(argv + 1, argv + argc);
  desktop::setLogEcho(true);
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--lang" && i + 1 < args.size()) {
      app_settings::setLanguage(app_settings::languageFromText(args[++i]));
    } else if (args[i] == "--share" && i + 1 < args.size()) {
      int fps = 0, width = 0;
      double quality = 0;
      if (std::sscanf(args[++i].c_str(), "%d,%d,%lf", &fps, &width, &quality) != 3) return usage();
      desktop::startRealEngineSharing(fps, width, quality);
    } else {
      break;
    }
  }
  if (i == args.size()) return usage();

  int status = 0;
  std::vector<std::uint8_t> lastBinary;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("@wait-ready=", 0) == 0) {
      double seconds = std::atof(a.c_str() + 12);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      bool ready = false;
      while (!ready) {
        Answer s = call(R"({"type":"status"})");
        auto j = kit::json::try_parse(std::string(s.bytes.begin(), s.bytes.end()), kit::json::Duplicates::last_wins);
        ready = j && j->is_object() && j->value("ready", false);
        if (ready || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!ready) {
        std::fprintf(stderr, "desktop-cli: not ready after %s s\n", a.c_str() + 12);
        status = 1;
      }
    } else if (a.rfind("@sleep=", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(a.c_str() + 7)));
    } else if (a.rfind("@collect-video=", 0) == 0) {
      if (!collectVideo(a.substr(15))) status = 1;
    } else if (a.rfind("@save=", 0) == 0) {
      std::ofstream out(a.substr(6), std::ios::binary);
      out.write(reinterpret_cast<const char*>(lastBinary.data()), std::streamsize(lastBinary.size()));
      if (!out) {
        std::fprintf(stderr, "desktop-cli: cannot write %s\n", a.c_str() + 6);
        status = 1;
      }
    } else {
      Answer r = call(a);
      if (r.null) {
        std::puts("<null>");
      } else if (r.bytes.empty()) {
        std::puts("<empty>");
      } else if (looksLikeJson(r.bytes)) {
        std::fwrite(r.bytes.data(), 1, r.bytes.size(), stdout);
        std::fputc('\n', stdout);
      } else {
        std::printf("<binary %zu>\n", r.bytes.size());
        lastBinary = std::move(r.bytes);
      }
      std::fflush(stdout);
    }
  }
  return status;
}
