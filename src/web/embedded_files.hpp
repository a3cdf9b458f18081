// The viewer's files as compiled into the program (see src/web/CMakeLists.txt). The bytes
// are static: handlers answer with views of them, never with copies.
#pragma once

#include <span>
#include <string_view>

namespace lk::web {

struct EmbeddedFile {
  std::string_view route;          // "/", "/app.js", ...
  std::string_view content_type;   // "text/javascript; charset=utf-8", ...
  std::string_view cache_control;  // set by the handler; empty: none
  std::span<const char> bytes;
};

// Every embedded file, in the order in which the router registers their routes.
std::span<const EmbeddedFile> embedded_files();

}  // namespace lk::web
