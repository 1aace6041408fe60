#pragma once
// Bounded readers for an HTTP/1.1 response (RFC 9112): a buffered byte reader over any source,
// the line reader, the status line and headers, and the three body framings (chunked,
// content-length, until end of file). No socket inside: the source is a callback.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/base/error.hpp"

namespace quillmere::local_privacy {

inline constexpr std::size_t kReadBufferSize = 8192;
inline constexpr std::size_t kHeadLineLimit = 16384;  // including the line feed
inline constexpr std::size_t kMaxHeaderLines = 127;

// Reads up to `n` bytes into `out`; 0 means end of file. Errors carry "io_error" / "timeout".
using ReadFn = std::function<base::Result<std::size_t>(char* out, std::size_t n)>;

// An 8192-byte buffer in front of a source.
class BufferedReader {
 public:
  explicit BufferedReader(ReadFn source, std::size_t capacity = kReadBufferSize);

  // Up to `n` bytes; 0 at end of file.
  [[nodiscard]] base::Result<std::size_t> read(char* out, std::size_t n);

  // Bytes up to and including the next line feed, at most `limit` of them; shorter at end of
  // file (empty when nothing was left).
  [[nodiscard]] base::Result<std::string> read_until_lf(std::size_t limit);

 private:
  [[nodiscard]] base::Status fill();

  ReadFn source_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t capacity_;
};

// One response line: fails "bad_response" at end of file, when `limit` bytes pass without a
// line feed, or on text that is not UTF-8. Trailing CR and LF are removed.
[[nodiscard]] base::Result<std::string> next_line(BufferedReader& in,
                                                  std::size_t limit = kHeadLineLimit);

struct ResponseHead {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names; a repeat keeps the last
};

// Status line and header lines up to the empty line. Fails "bad_response".
[[nodiscard]] base::Result<ResponseHead> read_head(BufferedReader& in);

// The response body in the framing its headers choose. Fails "bad_response" when
// "content-length" is not a decimal number.
class Body {
 public:
  [[nodiscard]] static base::Result<Body> open(const ResponseHead& head, BufferedReader& in);

  // Up to `n` body bytes; 0 at the end of the body. Fails "bad_response" on broken framing
  // and when a counted body is cut short.
  [[nodiscard]] base::Result<std::size_t> read(char* out, std::size_t n);

 private:
  enum class Framing { chunked, counted, until_eof };
  Body(Framing framing, std::uint64_t remaining, BufferedReader& in)
      : framing_(framing), remaining_(remaining), in_(&in) {}

  [[nodiscard]] base::Result<std::size_t> read_chunked(char* out, std::size_t n);

  Framing framing_;
  std::uint64_t remaining_;  // counted: bytes left; chunked: bytes left in this chunk
  bool done_ = false;
  bool in_chunk_ = false;
  BufferedReader* in_;
};

// Reads the whole body, failing "too_large" past `limit` bytes.
[[nodiscard]] base::Result<std::string> read_body(Body& body, std::size_t limit);

}  // namespace quillmere::local_privacy
