#pragma once
// The few CoreFoundation property-list values the keychain calls take and return: strings, data,
// booleans and immutable dictionaries. Values are immutable and reference counted by copy, so
// "release on every path" is what leaving a scope does.
//
// Creation can fail as it can on the real platform (a string from bytes that are not UTF-8, a
// dictionary whose keys are not strings or repeat); tests can also force the next creation of
// a kind to fail, to reach the callers' error paths.
//
// Every function may be called from any thread; nothing blocks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/bytes.hpp"

namespace mac::cf {

struct String {
  std::string utf8;
  friend bool operator==(const String&, const String&) = default;
};

struct Data {
  base::Bytes bytes;
  friend bool operator==(const Data&, const Data&) = default;
};

struct Boolean {
  bool value = false;
  friend bool operator==(const Boolean&, const Boolean&) = default;
};

using Value = std::variant<String, Data, Boolean>;

// An immutable dictionary; keys are strings and unique.
class Dictionary {
 public:
  using Pair = std::pair<Value, Value>;

  // The value under `key`, or null.
  const Value* find(const String& key) const;
  const std::vector<Pair>& pairs() const { return pairs_; }
  std::size_t size() const { return pairs_.size(); }

 private:
  friend std::optional<Dictionary> dictionary_create(std::vector<Pair> pairs);
  std::vector<Pair> pairs_;
};

inline const Boolean BOOLEAN_TRUE{true};
inline const Boolean BOOLEAN_FALSE{false};

// A string from UTF-8 bytes; nothing when the bytes are not valid UTF-8.
std::optional<String> string_create_with_bytes(std::string_view utf8);

// A data object holding a copy of `bytes`.
std::optional<Data> data_create(base::ByteView bytes);

// An immutable dictionary holding copies of the pairs; nothing when a key is not a string or a
// key repeats.
std::optional<Dictionary> dictionary_create(std::vector<Dictionary::Pair> pairs);

namespace testing {

enum class Kind : std::uint8_t { string, data, dictionary };

// Makes the next `count` creations of `kind`, on any thread, fail.
void fail_next(Kind kind, int count = 1);
// Clears every pending forced failure.
void reset();

}  // namespace testing

}  // namespace mac::cf
