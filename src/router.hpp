// The route table: exact paths, each with the methods it answers. HEAD runs the GET
// handler; a known path with another method is 405; anything else is the fallback.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "http_answer.hpp"
#include "request.hpp"

namespace lk {

using HttpHandler = std::function<kit::awaitable<HttpAnswer>(const AppStatePtr&, Request&)>;

class Router {
 public:
  void add(const std::string& path, const std::string& method, HttpHandler h);

  struct Match {
    const HttpHandler* handler = nullptr;  // null: see `allowed`
    std::vector<std::string> allowed;      // non-empty: the path exists, the method does not (405)
  };
  Match find(const std::string& path, const std::string& method) const;

 private:
  std::map<std::string, std::map<std::string, HttpHandler>> routes_;
};

// The server's full table for `state`.
std::shared_ptr<const Router> make_router(const AppStatePtr& state);

// The answer for any other path: 404 {"error":"未找到"}.
HttpAnswer not_found();

}  // namespace lk
