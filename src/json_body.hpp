// The standard JSON body extractor of the web server's handlers: the request must
// declare a JSON content type and hold exactly one JSON document. Its refusals are the
// server's plain-text standard answers, not the handlers' {"error"} form.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "http_answer.hpp"
#include "kit/json.hpp"

namespace lk {

// The largest body that a handler reading it whole accepts; the server answers 413
// beyond it before any handler runs.
inline constexpr std::size_t kBodyLimit = 8192;

// "application/json" or "application/<x>+json", parameters allowed, any ASCII case.
bool is_json_content_type(std::string_view value);

// Refusal answers of the extractor.
HttpAnswer unsupported_media_type();              // 415: no JSON content type
HttpAnswer malformed_json();                       // 400: not one JSON document
HttpAnswer unreadable_json(std::string_view why);  // 422: JSON of the wrong shape

// The parsed document (members given twice refused), or the answer that refuses the
// request. `content_type` is the first Content-Type header, if any.
std::variant<kit::json::Json, HttpAnswer> read_json_body(std::optional<std::string_view> content_type,
                                                         std::string_view body);

}  // namespace lk
