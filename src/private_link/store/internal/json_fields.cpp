/*
 * Reads typed values out of parsed JSON items and turns trees back into text. The typed readers go
 * through field and return nothing on any mismatch, so callers need one check per value. Parsing
 * and encoding work on whole items, and wipe_strings clears the string values of a tree that is no
 * longer needed.
 */
#include "src/private_link/store/internal/json_fields.hpp"

#include <limits>

#include "platform/base/utf8.hpp"

namespace quillmere::private_link::internal {

// The pointer refers into the given object and is valid only while that tree lives unchanged.
const base::OrderedJson* field(const base::OrderedJson& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// Returns a copy, so wiping the tree later does not clear it; a caller reading a secret has to
// wipe its own string.
std::optional<std::string> text_field(const base::OrderedJson& object, std::string_view key) {
  const auto* value = field(object, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::optional<std::uint8_t> u8_field(const base::OrderedJson& object, std::string_view key) {
  const auto v = u64_field(object, key);
  // The range test precedes the narrowing cast: 255 is accepted, while 256 gives nothing instead
  // of wrapping to 0.
  if (!v || *v > std::numeric_limits<std::uint8_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(*v);
}

std::optional<std::uint64_t> u64_field(const base::OrderedJson& object, std::string_view key) {
  const auto* value = field(object, key);
  return value == nullptr ? std::nullopt : base::exact_u64(*value);
}

std::optional<bool> bool_field(const base::OrderedJson& object, std::string_view key) {
  const auto* value = field(object, key);
  if (value == nullptr || !value->is_boolean()) {
    return std::nullopt;
  }
  return value->get<bool>();
}

const base::OrderedJson* object_field(const base::OrderedJson& object, std::string_view key) {
  const auto* value = field(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

std::optional<base::OrderedJson> parse_item_object(base::ByteView bytes) {
  auto parsed = base::parse_ordered_json_strict(base::as_text(bytes));
  if (!parsed || !parsed->is_object()) {
    // Valid JSON of the wrong shape, such as an array, may still carry secret strings, so it is
    // wiped before being dropped.
    if (parsed) {
      wipe_strings(*parsed);
    }
    return std::nullopt;
  }
  return std::move(*parsed);
}

void wipe_strings(base::OrderedJson& tree) {
  if (tree.is_string()) {
    base::secure_wipe(tree.get_ref<std::string&>());
  } else if (tree.is_structured()) {
    for (auto& child : tree) {
      wipe_strings(child);
    }
  }
}

namespace {

// Walks the tree depth first and checks object keys as well as values; numbers, booleans and null
// pass.
bool all_utf8(const base::OrderedJson& tree) {
  if (tree.is_string()) {
    return base::is_valid_utf8(tree.get_ref<const std::string&>());
  }
  if (tree.is_object()) {
    for (const auto& [key, value] : tree.items()) {
      if (!base::is_valid_utf8(key) || !all_utf8(value)) {
        return false;
      }
    }
  } else if (tree.is_array()) {
    for (const auto& child : tree) {
      if (!all_utf8(child)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

base::Result<std::string> encode_item(const base::OrderedJson& tree, base::ErrorCode error_code) {
  if (!all_utf8(tree)) {
    return base::fail(error_code);
  }
  return base::dump_compact(tree);
}

}  // namespace quillmere::private_link::internal
