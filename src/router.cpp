#include "router.hpp"

#include "routes.hpp"

namespace lk {

void Router::add(const std::string& path, const std::string& method, HttpHandler h) {
  routes_[path][method] = std::move(h);
}

Router::Match Router::find(const std::string& path, const std::string& method) const {
  Match m;
  auto p = routes_.find(path);
  if (p == routes_.end()) return m;
  auto h = p->second.find(method);
  if (h != p->second.end()) {
    m.handler = &h->second;
    return m;
  }
  for (auto& [meth, _] : p->second) {
    m.allowed.push_back(meth);
    if (meth == "GET") m.allowed.push_back("HEAD");
  }
  return m;
}

HttpAnswer not_found() { return HttpAnswer::error(404, "未找到"); }

std::shared_ptr<const Router> make_router(const AppStatePtr&) {
  auto r = std::make_shared<Router>();
  add_routes(*r);
  return r;
}

}  // namespace lk
