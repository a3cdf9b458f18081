// Fills the route table with every handler of the server.
#pragma once

namespace lk {
class Router;
void add_routes(Router& r);
}  // namespace lk
