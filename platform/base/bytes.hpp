#pragma once
// Byte buffers and the constant-time helpers every secret-handling module uses.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// True when both views hold the same bytes; the time taken depends only on the lengths.
bool constant_time_equal(ByteView a, ByteView b);

// Overwrites the memory with zeros in a way the compiler may not elide.
void secure_wipe(void* data, std::size_t size);

inline void secure_wipe(Bytes& bytes) {
  secure_wipe(bytes.data(), bytes.size());
}
inline void secure_wipe(std::string& text) {
  secure_wipe(text.data(), text.size());
}

// A byte buffer for secrets: wiped when it is destroyed or reassigned.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { secure_wipe(bytes_); }

  ByteView view() const { return bytes_; }
  std::uint8_t* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  Bytes bytes_;
};

}  // namespace base
