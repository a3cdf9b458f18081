#include "fake_desktop.hpp"

#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include "kit/json.hpp"

namespace larkspire::fake_desktop {

namespace {

using kit::json::Json;
using Bytes = std::vector<std::uint8_t>;

struct JpegSpec {
  int width, height;
  std::uint8_t rgb[3];
};

struct ReplySpec {
  int delayMs = 0;
  enum Kind { json, raw, empty, null, size, jpeg } kind = empty;
  std::string text;  // json (already written) or raw
  std::size_t count = 0;
  JpegSpec picture{};
};

ReplySpec readReply(const Json& j, const std::string& where) {
  kit::json::ObjectReader r(j, where);
  ReplySpec s;
  s.delayMs = r.opt<int>("delay_ms").value_or(0);
  int kinds = 0;
  if (auto v = r.opt<Json>("json")) s.kind = ReplySpec::json, s.text = kit::json::dump(*v), ++kinds;
  if (auto v = r.opt<std::string>("error")) s.kind = ReplySpec::json, s.text = kit::json::dump({{"error", *v}}), ++kinds;
  if (auto v = r.opt<std::string>("raw")) s.kind = ReplySpec::raw, s.text = *v, ++kinds;
  if (auto v = r.opt<std::string>("file")) {
    std::ifstream in(*v, std::ios::binary);
    if (!in) throw kit::json::ReadError(where + ".file cannot be read: " + *v);
    std::stringstream ss;
    ss << in.rdbuf();
    s.kind = ReplySpec::raw, s.text = ss.str(), ++kinds;
  }
  if (r.opt<bool>("empty").value_or(false)) s.kind = ReplySpec::empty, ++kinds;
  if (r.opt<bool>("null").value_or(false)) s.kind = ReplySpec::null, ++kinds;
  if (auto v = r.opt<std::uint64_t>("size")) s.kind = ReplySpec::size, s.count = *v, ++kinds;
  if (auto v = r.opt<Json>("jpeg")) {
    kit::json::ObjectReader p(*v, where + ".jpeg");
    s.kind = ReplySpec::jpeg;
    s.picture.width = p.req_int<int>("width", 1, 4096);
    s.picture.height = p.req_int<int>("height", 1, 4096);
    Json rgb = p.opt<Json>("rgb").value_or(Json::array({128, 128, 128}));
    if (!rgb.is_array() || rgb.size() != 3) throw kit::json::ReadError(where + ".jpeg.rgb must hold three numbers");
    for (int i = 0; i < 3; ++i) {
      auto c = kit::json::as_integer<std::uint8_t>(rgb[i]);
      if (!c) throw kit::json::ReadError(where + ".jpeg.rgb must hold numbers 0...255");
      s.picture.rgb[i] = *c;
    }
    p.finish();
    ++kinds;
  }
  r.finish();
  if (kinds != 1) throw kit::json::ReadError(where + " needs exactly one kind of reply");
  return s;
}

std::vector<ReplySpec> readReplies(const Json& j, const std::string& where) {
  std::vector<ReplySpec> out;
  if (j.is_array()) {
    for (std::size_t i = 0; i < j.size(); ++i) out.push_back(readReply(j[i], where + "[" + std::to_string(i) + "]"));
    if (out.empty()) throw kit::json::ReadError(where + " is an empty list");
  } else {
    out.push_back(readReply(j, where));
  }
  return out;
}

std::uint64_t nowMs() {
  using namespace std::chrono;
  return std::uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

Bytes makeJpeg(const JpegSpec& spec) {
  std::vector<std::uint8_t> pixels(std::size_t(spec.width) * spec.height * 3);
  for (std::size_t i = 0; i < pixels.size(); i += 3) std::memcpy(&pixels[i], spec.rgb, 3);
  tjhandle tj = tjInitCompress();
  if (!tj) return {};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, pixels.data(), spec.width, 0, spec.height, TJPF_RGB, &out, &size, TJSAMP_420, 80,
                       TJFLAG_FASTDCT);
  Bytes jpeg;
  if (rc == 0 && size >= 3 && out[0] == 0xFF && out[1] == 0xD8) {
    // The timing comment right after the start marker, as the real engine writes it.
    std::uint64_t t = nowMs();
    jpeg.reserve(size + 16);
    jpeg.insert(jpeg.end(), out, out + 2);
    const std::uint8_t head[8] = {0xFF, 0xFE, 0x00, 0x0E, 'Q', 'V', 'R', 'T'};
    jpeg.insert(jpeg.end(), head, head + 8);
    for (int i = 7; i >= 0; --i) jpeg.push_back(std::uint8_t(t >> (8 * i)));
    jpeg.insert(jpeg.end(), out + 2, out + size);
  }
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

struct Engine {
  std::mutex lock;
  bool configured = false;
  std::map<std::string, std::vector<ReplySpec>> replies;
  std::map<std::string, std::size_t> used;
  std::optional<std::vector<ReplySpec>> fallback;
  std::optional<std::vector<ReplySpec>> invalid;
  std::unique_ptr<std::ofstream> log;
  std::atomic<std::uint64_t> freed{0};

  void writeLog(const Json& line) {
    if (!log) return;
    *log << kit::json::dump(line) << '\n';
    log->flush();
  }
};

Engine& engine() {
  static Engine* e = new Engine();
  return *e;
}

kit::Status configureLocked(Engine& e, const std::string& script, const std::string& logPath) {
  std::map<std::string, std::vector<ReplySpec>> replies;
  std::optional<std::vector<ReplySpec>> fallback, invalid;
  if (!script.empty()) {
    std::ifstream in(script, std::ios::binary);
    if (!in) return kit::fail("cannot read the script " + script);
    std::stringstream ss;
    ss << in.rdbuf();
    try {
      Json j = kit::json::parse(ss.str());
      kit::json::ObjectReader r(j, "script");
      if (auto rs = r.opt<Json>("replies")) {
        if (!rs->is_object()) return kit::fail("script.replies must be an object");
        for (auto it = rs->begin(); it != rs->end(); ++it)
          replies[it.key()] = readReplies(it.value(), "script.replies." + it.key());
      }
      if (auto d = r.opt<Json>("default")) fallback = readReplies(*d, "script.default");
      if (auto d = r.opt<Json>("invalid")) invalid = readReplies(*d, "script.invalid");
      r.finish();
    } catch (const kit::json::ReadError& err) {
      return kit::fail(script + ": " + err.what());
    }
  }
  std::unique_ptr<std::ofstream> log;
  if (!logPath.empty()) {
    log = std::make_unique<std::ofstream>(logPath, std::ios::app | std::ios::binary);
    if (!*log) return kit::fail("cannot open the log " + logPath);
  }
  e.replies = std::move(replies);
  e.used.clear();
  e.fallback = std::move(fallback);
  e.invalid = std::move(invalid);
  e.log = std::move(log);
  e.configured = true;
  return kit::ok();
}

std::string envOr(const char* given, const char* name) {
  if (given) return given;
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

kit::Status configure(const std::string& script, const std::string& log) {
  Engine& e = engine();
  std::lock_guard lk(e.lock);
  return configureLocked(e, script, log);
}

}  // namespace larkspire::fake_desktop

using namespace larkspire::fake_desktop;

extern "C" int fakeDesktopConfigure(const char* script_path, const char* log_path) {
  auto st = configure(envOr(script_path, "LK_FAKE_DESKTOP_SCRIPT"), envOr(log_path, "LK_FAKE_DESKTOP_LOG"));
  if (st.ok()) return 0;
  std::fprintf(stderr, "fake desktop: %s\n", st.error().c_str());
  return -1;
}

extern "C" uint8_t* fakeDesktopRequest(const uint8_t* request, size_t request_len, size_t* reply_len) {
  if (!reply_len || (request_len && !request)) return nullptr;
  Engine& e = engine();
  std::string text = request_len ? std::string(reinterpret_cast<const char*>(request), request_len) : std::string();
  auto parsed = kit::json::try_parse(text, kit::json::Duplicates::last_wins);
  bool valid = parsed && parsed->is_object() && parsed->contains("type") && (*parsed)["type"].is_string();
  std::string type = valid ? (*parsed)["type"].get<std::string>() : "";

  ReplySpec spec;
  {
    std::lock_guard lk(e.lock);
    if (!e.configured) {
      auto st = configureLocked(e, envOr(nullptr, "LK_FAKE_DESKTOP_SCRIPT"), envOr(nullptr, "LK_FAKE_DESKTOP_LOG"));
      if (!st.ok()) std::fprintf(stderr, "fake desktop: %s\n", st.error().c_str());
      e.configured = true;
    }
    e.writeLog({{"event", "request"}, {"ms", nowMs()}, {"request", valid ? *parsed : Json(text)}});
    const std::vector<ReplySpec>* list = nullptr;
    if (!valid) {
      list = e.invalid ? &*e.invalid : nullptr;
      if (!list) spec.kind = ReplySpec::json, spec.text = kit::json::dump({{"error", "桌面请求无效"}});
    } else if (auto it = e.replies.find(type); it != e.replies.end()) {
      list = &it->second;
    } else if (e.fallback) {
      list = &*e.fallback;
    } else {
      spec.kind = ReplySpec::json, spec.text = kit::json::dump({{"error", "不支持的桌面请求"}});
    }
    if (list) {
      std::size_t& n = e.used[valid ? "type:" + type : "invalid"];
      spec = (*list)[std::min(n, list->size() - 1)];
      ++n;
    }
  }
  if (spec.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(spec.delayMs));

  Bytes body;
  switch (spec.kind) {
    case ReplySpec::json:
    case ReplySpec::raw: body.assign(spec.text.begin(), spec.text.end()); break;
    case ReplySpec::size: body.assign(spec.count, 'x'); break;
    case ReplySpec::jpeg: body = makeJpeg(spec.picture); break;
    case ReplySpec::empty:
    case ReplySpec::null: break;
  }
  uint8_t* block = nullptr;
  if (spec.kind != ReplySpec::null) {
    block = static_cast<uint8_t*>(std::malloc(body.empty() ? 1 : body.size()));
    if (block) {
      if (!body.empty()) std::memcpy(block, body.data(), body.size());
      *reply_len = body.size();
    }
  }
  {
    std::lock_guard lk(e.lock);
    e.writeLog({{"event", "reply"}, {"ms", nowMs()}, {"type", type},
                {"length", block ? Json(body.size()) : Json(nullptr)}});
  }
  return block;
}

extern "C" void fakeDesktopFree(uint8_t* reply, size_t) {
  std::free(reply);
  engine().freed.fetch_add(1);
}

extern "C" uint64_t fakeDesktopFreedCount(void) { return engine().freed.load(); }
