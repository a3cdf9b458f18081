// The routes of the embedded viewer files: `/` (the page with the version filled in) and
// one asset route per other file, registered in the table's order.
#pragma once

#include <string>
#include <string_view>

namespace lk {

class Router;

void add_viewer_routes(Router& r);

// `page` with every "__LARKSPIRE_VERSION__" (left to right, non-overlapping) replaced by `version`.
std::string fill_version(std::string_view page, std::string_view version);

}  // namespace lk
