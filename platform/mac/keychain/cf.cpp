#include "platform/mac/keychain/cf.hpp"

#include <array>
#include <atomic>

#include "platform/base/utf8.hpp"

namespace mac::cf {
namespace {

std::array<std::atomic<int>, 3>& forced_failures() {
  static auto* counts = new std::array<std::atomic<int>, 3>{};
  return *counts;
}

// Consumes one forced failure of `kind`, if any is pending.
bool forced_failure(testing::Kind kind) {
  auto& count = forced_failures()[static_cast<std::size_t>(kind)];
  int pending = count.load();
  while (pending > 0) {
    if (count.compare_exchange_weak(pending, pending - 1)) {
      return true;
    }
  }
  return false;
}

}  // namespace

const Value* Dictionary::find(const String& key) const {
  for (const auto& [k, v] : pairs_) {
    if (const auto* s = std::get_if<String>(&k); s != nullptr && *s == key) {
      return &v;
    }
  }
  return nullptr;
}

std::optional<String> string_create_with_bytes(std::string_view utf8) {
  if (forced_failure(testing::Kind::string) || !base::is_valid_utf8(utf8)) {
    return std::nullopt;
  }
  return String{std::string(utf8)};
}

std::optional<Data> data_create(base::ByteView bytes) {
  if (forced_failure(testing::Kind::data)) {
    return std::nullopt;
  }
  return Data{base::Bytes(bytes.begin(), bytes.end())};
}

std::optional<Dictionary> dictionary_create(std::vector<Dictionary::Pair> pairs) {
  if (forced_failure(testing::Kind::dictionary)) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto* key = std::get_if<String>(&pairs[i].first);
    if (key == nullptr) {
      return std::nullopt;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (std::get<String>(pairs[j].first) == *key) {
        return std::nullopt;
      }
    }
  }
  Dictionary dict;
  dict.pairs_ = std::move(pairs);
  return dict;
}

namespace testing {

void fail_next(Kind kind, int count) {
  forced_failures()[static_cast<std::size_t>(kind)].fetch_add(count);
}

void reset() {
  for (auto& count : forced_failures()) {
    count.store(0);
  }
}

}  // namespace testing

}  // namespace mac::cf
