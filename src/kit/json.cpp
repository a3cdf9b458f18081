#include "kit/json.hpp"

#include <vector>

namespace kit::json {

namespace {

// Builds the document, refuses a key that its object already has (unless the last one
// wins), and refuses nesting deeper than kMaxDepth: parsing itself is iterative, but
// copying, comparing and writing a value recurse once per level, so a deep enough input
// from outside would overflow the stack wherever the document is used.
class StrictSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  StrictSax(Json& j, Duplicates dup) : Base(j, true), dup_(dup) {}
  bool start_object(std::size_t n) {
    enter();
    if (dup_ == Duplicates::refuse) keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    if (dup_ == Duplicates::refuse) keys_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    enter();
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(string_t& k) {
    if (dup_ == Duplicates::refuse && !keys_.back().insert(k).second)
      throw ReadError("duplicate member \"" + k + "\"");
    return Base::key(k);
  }

 private:
  void enter() {
    if (++depth_ > kMaxDepth) throw ReadError("nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  Duplicates dup_;
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

Json parse(std::string_view text, Duplicates dup) {
  try {
    Json j;
    StrictSax sax(j, dup);
    if (!Json::sax_parse(text, &sax)) throw ReadError("invalid JSON");
    return j;
  } catch (const nlohmann::json::exception& e) {
    throw ReadError(e.what());
  }
}

std::optional<Json> try_parse(std::string_view text, Duplicates dup) {
  try {
    return parse(text, dup);
  } catch (const ReadError&) {
    return std::nullopt;
  }
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

ObjectReader::ObjectReader(const Json& j, std::string context) : obj_(j), context_(std::move(context)) {
  if (!j.is_object()) throw ReadError(context_ + " must be an object");
}

const Json* ObjectReader::raw(const std::string& key) {
  auto it = obj_.find(key);
  if (it == obj_.end()) return nullptr;
  read_.insert(key);
  return &*it;
}

void ObjectReader::finish() const {
  for (auto it = obj_.begin(); it != obj_.end(); ++it)
    if (!read_.count(it.key())) throw ReadError(context_ + ": unknown member \"" + it.key() + "\"");
}

void ObjectReader::fail(const std::string& key, const char* what) const {
  throw ReadError(context_ + "." + key + " " + what);
}

}  // namespace kit::json
