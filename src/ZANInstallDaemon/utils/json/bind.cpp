#include "utils/json/bind.h"

#include <unordered_map>
#include <vector>

#include "utils/utils/text.h"

namespace zan::json {

namespace bind_detail {

std::string KindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + j.dump();
    default:
      return "value";
  }
}

}  // namespace bind_detail

namespace {

constexpr const char* kEOF = "EOF";
constexpr std::string_view kExceptionTag = "] ";  // nlohmann's "[json.exception.parse_error.101] "
const std::string kTooDeep =
    "json: nesting deeper than " + std::to_string(kMaxJSONDepth) + " levels";

bool OnlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Builds the value from the parser's events, refusing to open a container beyond kMaxJSONDepth
// before anything of it exists: copying, comparing and printing a value recurse once per level,
// so an unbounded depth would let a body run a connection thread out of stack.
class BoundedBuilder final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return Put(nullptr); }
  bool boolean(bool v) override { return Put(v); }
  bool number_integer(number_integer_t v) override { return Put(v); }
  bool number_unsigned(number_unsigned_t v) override { return Put(v); }
  bool number_float(number_float_t v, const string_t&) override { return Put(v); }
  bool string(string_t& v) override { return Put(std::move(v)); }
  bool binary(binary_t& v) override { return Put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool key(string_t& k) override {
    members_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) override {
    std::string_view what = e.what();
    if (const std::size_t tag = what.find(kExceptionTag); tag != std::string_view::npos) {
      what.remove_prefix(tag + kExceptionTag.size());
    }
    error_ = "json: " + std::string(what);
    return false;
  }

  Result<Json> Take() && {
    if (!error_.empty()) return Fail(error_);
    return std::move(root_);
  }

 private:
  bool Open(Json container) {
    if (open_.size() >= kMaxJSONDepth) {
      error_ = kTooDeep;
      return false;
    }
    open_.push_back(std::move(container));
    members_.emplace_back();
    return true;
  }
  bool Close() {
    Json done = std::move(open_.back());
    open_.pop_back();
    members_.pop_back();
    return Put(std::move(done));
  }
  bool Put(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return true;
    }
    if (open_.back().is_array()) {
      open_.back().push_back(std::move(v));
      return true;
    }
    // The ordered object finds a key by walking its members, which would make a 1 MiB body of
    // short members cost seconds; the index keeps it linear. A repeated key: the last value counts.
    auto& object = open_.back().get_ref<Json::object_t&>();
    Members& m = members_.back();
    const auto [at, added] = m.index.try_emplace(m.key, object.size());
    if (added) {
      object.emplace_back(std::move(m.key), std::move(v));
    } else {
      (object.begin() + static_cast<std::ptrdiff_t>(at->second))->second = std::move(v);
    }
    return true;
  }

  struct Members {
    std::string key;                                     // of the member being read
    std::unordered_map<std::string, std::size_t> index;  // key -> place among the members
  };

  Json root_;
  std::vector<Json> open_;        // the containers being read, outermost first
  std::vector<Members> members_;  // one per open container (unused for arrays)
  std::string error_;
};

}  // namespace

Result<Json> ParseFirstJSONValue(std::string_view text) {
  if (OnlySpace(text)) return Fail(kEOF);
  BoundedBuilder builder;
  // Not strict: the parse ends after the first value and never looks at the bytes behind it.
  (void)Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, false);
  return std::move(builder).Take();
}

}  // namespace zan::json
