#include "viewer_routes.hpp"

#include "embedded_files.hpp"
#include "router.hpp"
#include "version.hpp"

namespace lk {

namespace {

constexpr std::string_view kVersionPlaceholder = "__LARKSPIRE_VERSION__";

// The handlers read nothing of the request: the page and its files need no login, and
// admission has already run. The file is a parameter, not a lambda capture, so the
// coroutine frame holds it by value.
kit::awaitable<HttpAnswer> serve_index(const web::EmbeddedFile* f) {
  co_return HttpAnswer{200, std::string(f->content_type),
                       fill_version(std::string_view(f->bytes.data(), f->bytes.size()), kServerVersion), {}};
}

kit::awaitable<HttpAnswer> serve_asset(const web::EmbeddedFile* f) {
  auto a = HttpAnswer::fixed(200, std::string(f->content_type), std::string_view(f->bytes.data(), f->bytes.size()));
  if (!f->cache_control.empty()) a.header("cache-control", std::string(f->cache_control));
  co_return a;
}

}  // namespace

std::string fill_version(std::string_view page, std::string_view version) {
  std::string out;
  out.reserve(page.size());
  std::size_t at = 0;
  for (auto hit = page.find(kVersionPlaceholder); hit != std::string_view::npos;
       hit = page.find(kVersionPlaceholder, at)) {
    out.append(page, at, hit - at).append(version);
    at = hit + kVersionPlaceholder.size();
  }
  out.append(page, at);
  return out;
}

void add_viewer_routes(Router& r) {
  for (const auto& f : web::embedded_files())
    r.add(std::string(f.route), "GET", [file = &f, index = f.route == "/"](const AppStatePtr&, Request&) {
      return index ? serve_index(file) : serve_asset(file);
    });
}

}  // namespace lk
