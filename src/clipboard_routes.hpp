// GET and PUT /api/clipboard: the viewer in control reads or replaces the desktop's
// clipboard, one transfer at a time, with every byte checked both ways.
#pragma once

#include "app_state.hpp"
#include "http_answer.hpp"
#include "request.hpp"

namespace lk {

kit::awaitable<HttpAnswer> get_clipboard(const AppStatePtr& st, Request& r);
kit::awaitable<HttpAnswer> put_clipboard(const AppStatePtr& st, Request& r);

}  // namespace lk
