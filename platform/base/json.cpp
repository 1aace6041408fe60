#include "platform/base/json.hpp"

#include <limits>
#include <optional>
#include <vector>

#include "platform/base/errors.hpp"

namespace base {
namespace {

// Builds the value itself so that it can refuse repeated keys and deep nesting, which the
// library's own DOM parser accepts silently. With `top` set, an outermost object is collected as
// its member list (repeated keys kept) instead of being built as a value.
template <class J>
class StrictBuilder : public nlohmann::json_sax<J> {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;
  using Members = std::vector<std::pair<string_t, J>>;

  StrictBuilder(std::size_t max_depth, bool reject_repeats, Members* top = nullptr)
      : max_depth_(max_depth), reject_repeats_(reject_repeats), top_(top) {}

  bool null() override { return put(J(nullptr)); }
  bool boolean(bool v) override { return put(J(v)); }
  bool number_integer(number_integer_t v) override { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(J(v)); }
  bool string(string_t& v) override { return put(J(std::move(v))); }
  bool binary(binary_t&) override { return fail_with(errors::kInvalidJson); }

  bool start_object(std::size_t) override { return open(J::object()); }
  bool start_array(std::size_t) override { return open(J::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    J* object = stack_.back();
    if (object == nullptr) {
      top_->emplace_back(std::move(k), J());
      return true;
    }
    if (reject_repeats_ && object->contains(k)) {
      return fail_with(errors::kDuplicateKey);
    }
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail_with(errors::kInvalidJson);
  }

  // The first refusal, or plain invalid JSON when the parser itself gave up.
  ErrorCode error() const { return error_.value_or(errors::kInvalidJson); }
  bool collected_top() const { return collected_top_; }
  J take() { return std::move(root_); }

 private:
  // Where the value that starts now belongs. A null entry on the stack stands for the
  // outermost object collected as members; a repeated key elsewhere overwrites.
  J& next_slot() {
    if (stack_.empty()) {
      return root_;
    }
    J* parent = stack_.back();
    if (parent == nullptr) {
      return top_->back().second;
    }
    if (parent->is_array()) {
      parent->push_back(J());
      return parent->back();
    }
    return (*parent)[pending_key_];
  }

  bool put(J value) {
    next_slot() = std::move(value);
    return true;
  }

  bool open(J container) {
    if (stack_.size() + 1 > max_depth_) {
      return fail_with(errors::kJsonTooDeep);
    }
    if (stack_.empty() && top_ != nullptr && container.is_object()) {
      collected_top_ = true;
      stack_.push_back(nullptr);
      return true;
    }
    J& slot = next_slot();
    slot = std::move(container);
    stack_.push_back(&slot);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool fail_with(ErrorCode code) {
    if (!error_) {
      error_ = code;
    }
    return false;
  }

  std::size_t max_depth_;
  bool reject_repeats_;
  Members* top_;
  J root_;
  std::vector<J*> stack_;
  string_t pending_key_;
  std::optional<ErrorCode> error_;
  bool collected_top_ = false;
};

// Bytes the library lets through although only JSON white space may surround the value: its
// lexer takes a NUL byte for the end of the input (so "{}", a NUL and anything at all reads as
// "{}"), and it skips a leading UTF-8 byte-order mark. No valid JSON text holds a raw NUL
// (inside a string it must be escaped), so one is refused wherever it stands.
bool outside_json(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos;
}

template <class J>
Result<J> parse_strict(std::string_view text, JsonLimits limits) {
  if (text.size() > limits.max_bytes) {
    return fail(errors::kJsonTooLarge);
  }
  if (outside_json(text)) {
    return fail(errors::kInvalidJson);
  }
  StrictBuilder<J> builder(limits.max_depth, true);
  const bool ok = J::sax_parse(text.begin(), text.end(), &builder,
                               nlohmann::detail::input_format_t::json, true, false);
  if (!ok) {
    return fail(builder.error());
  }
  return builder.take();
}

template <class J>
std::optional<std::uint64_t> as_u64(const J& value) {
  if (value.is_number_unsigned()) {
    return value.template get<std::uint64_t>();
  }
  if (value.is_number_integer() && value.template get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.template get<std::int64_t>());
  }
  return std::nullopt;
}

template <class J>
std::optional<std::int64_t> as_i64(const J& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.template get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    return value.template get<std::int64_t>();
  }
  return std::nullopt;
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text, JsonLimits limits) {
  return parse_strict<Json>(text, limits);
}

Result<OrderedJson> parse_ordered_json_strict(std::string_view text, JsonLimits limits) {
  return parse_strict<OrderedJson>(text, limits);
}

Result<JsonTopLevel> parse_json_top_level(std::string_view text, JsonLimits limits) {
  if (text.size() > limits.max_bytes) {
    return fail(errors::kJsonTooLarge);
  }
  if (outside_json(text)) {
    return fail(errors::kInvalidJson);
  }
  StrictBuilder<Json>::Members members;
  StrictBuilder<Json> builder(limits.max_depth, false, &members);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder,
                                  nlohmann::detail::input_format_t::json, true, false);
  if (!ok) {
    return fail(builder.error());
  }
  JsonTopLevel top;
  if (builder.collected_top()) {
    top.members.emplace();
    top.members->reserve(members.size());
    for (auto& [key, value] : members) {
      top.members->push_back(JsonMember{std::move(key), std::move(value)});
    }
  } else {
    top.value = builder.take();
  }
  return top;
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<std::uint64_t> exact_u64(const Json& value) {
  return as_u64(value);
}
std::optional<std::int64_t> exact_i64(const Json& value) {
  return as_i64(value);
}
std::optional<std::uint64_t> exact_u64(const OrderedJson& value) {
  return as_u64(value);
}
std::optional<std::int64_t> exact_i64(const OrderedJson& value) {
  return as_i64(value);
}

std::optional<std::uint32_t> exact_u32(const Json& value) {
  auto v = as_u64(value);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*v);
}

}  // namespace base
