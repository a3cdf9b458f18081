#include "kit/json.hpp"

#include <vector>

namespace kit::json {

namespace {

// Builds the document and refuses a key that its object already has.
class StrictSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit StrictSax(Json& j) : Base(j, true) {}
  bool start_object(std::size_t n) {
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    keys_.pop_back();
    return Base::end_object();
  }
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) throw ReadError("duplicate member \"" + k + "\"");
    return Base::key(k);
  }

 private:
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

Json parse(std::string_view text, Duplicates dup) {
  try {
    if (dup == Duplicates::last_wins) return Json::parse(text);
    Json j;
    StrictSax sax(j);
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
