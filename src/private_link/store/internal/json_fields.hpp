#pragma once
// Typed fields of the stored items, read strictly: a missing key, a value of another type or a
// number outside the field's range gives nothing. Unknown keys are the caller's to skip.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quillmere::private_link::internal {

const base::OrderedJson* field(const base::OrderedJson& object, std::string_view key);
std::optional<std::string> text_field(const base::OrderedJson& object, std::string_view key);
std::optional<std::uint8_t> u8_field(const base::OrderedJson& object, std::string_view key);
std::optional<std::uint64_t> u64_field(const base::OrderedJson& object, std::string_view key);
std::optional<bool> bool_field(const base::OrderedJson& object, std::string_view key);
// The object under `key`, or null when it is missing or not an object.
const base::OrderedJson* object_field(const base::OrderedJson& object, std::string_view key);

// Parses an item's bytes as one JSON object (repeated keys anywhere refused); nothing otherwise.
std::optional<base::OrderedJson> parse_item_object(base::ByteView bytes);

// Overwrites every string in the tree, keys excepted, with zeros: parsed and built trees of the
// identity items hold seeds.
void wipe_strings(base::OrderedJson& tree);

// Compact text of `tree`, or `error_code` when a string in it is not UTF-8 (it would be written
// altered and could not be read back).
[[nodiscard]] base::Result<std::string> encode_item(const base::OrderedJson& tree,
                                                    base::ErrorCode error_code);

}  // namespace quillmere::private_link::internal
