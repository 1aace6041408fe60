#include "src/local_privacy/http_response.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/base/ascii.hpp"
#include "platform/base/utf8.hpp"
#include "src/local_privacy/errors.hpp"

namespace quillmere::local_privacy {
namespace {

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  std::optional<std::size_t> start;
  while (pos < text.size()) {
    std::size_t at = pos;
    auto c = base::decode_utf8_at(text, pos);
    bool space = c && base::is_unicode_white_space(*c);
    if (!c) {
      pos = at + 1;
    }
    if (space && start) {
      pieces.push_back(text.substr(*start, at - *start));
      start.reset();
    } else if (!space && !start) {
      start = at;
    }
  }
  if (start) {
    pieces.push_back(text.substr(*start));
  }
  return pieces;
}

base::Result<std::uint16_t> parse_status(std::string_view line) {
  auto pieces = split_white_space(line);
  if (pieces.size() < 2) {
    return base::fail(errors::kBadResponse, "status line");
  }
  std::string_view code = pieces[1];
  if (!code.empty() && code.front() == '+') {
    code.remove_prefix(1);
  }
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  if (code.empty() || ec != std::errc() || end != code.data() + code.size()) {
    return base::fail(errors::kBadResponse, "status code");
  }
  return value;
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

BufferedReader::BufferedReader(ReadFn source, std::size_t capacity)
    : source_(std::move(source)), capacity_(capacity) {}

base::Status BufferedReader::fill() {
  buffer_.resize(capacity_);
  pos_ = 0;
  auto n = source_(buffer_.data(), capacity_);
  if (!n) {
    buffer_.clear();
    return tl::unexpected(n.error());
  }
  buffer_.resize(*n);
  return {};
}

base::Result<std::size_t> BufferedReader::read(char* out, std::size_t n) {
  if (pos_ == buffer_.size()) {
    if (n >= capacity_) {
      return source_(out, n);  // a large read skips the buffer
    }
    if (auto filled = fill(); !filled) {
      return tl::unexpected(filled.error());
    }
  }
  std::size_t take = std::min(n, buffer_.size() - pos_);
  std::memcpy(out, buffer_.data() + pos_, take);
  pos_ += take;
  return take;
}

base::Result<std::string> BufferedReader::read_until_lf(std::size_t limit) {
  std::string line;
  while (line.size() < limit) {
    if (pos_ == buffer_.size()) {
      if (auto filled = fill(); !filled) {
        return tl::unexpected(filled.error());
      }
      if (buffer_.empty()) {
        break;
      }
    }
    std::size_t room = std::min(limit - line.size(), buffer_.size() - pos_);
    const char* start = buffer_.data() + pos_;
    const void* lf = std::memchr(start, '\n', room);
    std::size_t take = lf ? static_cast<const char*>(lf) - start + 1 : room;
    line.append(start, take);
    pos_ += take;
    if (lf) {
      break;
    }
  }
  return line;
}

base::Result<std::string> next_line(BufferedReader& in, std::size_t limit) {
  auto line = in.read_until_lf(limit);
  if (!line) {
    return line;
  }
  if (line->empty()) {
    return base::fail(errors::kBadResponse, "end of file");
  }
  if (line->size() == limit && line->back() != '\n') {
    return base::fail(errors::kBadResponse, "line too long");
  }
  if (!base::is_valid_utf8(*line)) {
    return base::fail(errors::kBadResponse, "line is not UTF-8");
  }
  while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) {
    line->pop_back();
  }
  return line;
}

base::Result<ResponseHead> read_head(BufferedReader& in) {
  auto status_line = next_line(in);
  if (!status_line) {
    return tl::unexpected(status_line.error());
  }
  ResponseHead head;
  auto status = parse_status(*status_line);
  if (!status) {
    return tl::unexpected(status.error());
  }
  head.status = *status;
  for (std::size_t count = 0;; ++count) {
    auto line = next_line(in);
    if (!line) {
      return tl::unexpected(line.error());
    }
    if (line->empty()) {
      return head;
    }
    auto colon = line->find(':');
    if (colon == std::string::npos || count == kMaxHeaderLines) {
      return base::fail(errors::kBadResponse,
                        colon == std::string::npos ? "header line" : "headers");
    }
    std::string_view text(*line);
    auto name = base::ascii_lower(base::trim_unicode_white_space(text.substr(0, colon)));
    head.headers[name] = std::string(base::trim_unicode_white_space(text.substr(colon + 1)));
  }
}

base::Result<Body> Body::open(const ResponseHead& head, BufferedReader& in) {
  if (auto te = head.headers.find("transfer-encoding");
      te != head.headers.end() && base::ascii_lower(te->second) == "chunked") {
    return Body(Framing::chunked, 0, in);
  }
  if (auto cl = head.headers.find("content-length"); cl != head.headers.end()) {
    auto length = parse_number<std::uint64_t>(cl->second, 10);
    if (!length) {
      return base::fail(errors::kBadResponse, "content-length");
    }
    return Body(Framing::counted, *length, in);
  }
  return Body(Framing::until_eof, 0, in);
}

base::Result<std::size_t> Body::read(char* out, std::size_t n) {
  if (n == 0 || done_) {
    return 0;
  }
  switch (framing_) {
    case Framing::until_eof:
      return in_->read(out, n);
    case Framing::counted: {
      if (remaining_ == 0) {
        return 0;
      }
      auto got = in_->read(out, static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_)));
      if (got && *got == 0) {
        return base::fail(errors::kBadResponse, "body cut short");
      }
      if (got) {
        remaining_ -= *got;
      }
      return got;
    }
    case Framing::chunked:
      return read_chunked(out, n);
  }
  return 0;
}

base::Result<std::size_t> Body::read_chunked(char* out, std::size_t n) {
  if (!in_chunk_) {
    auto size_line = next_line(*in_);
    if (!size_line) {
      return tl::unexpected(size_line.error());
    }
    std::string_view text(*size_line);
    text = base::trim_unicode_white_space(text.substr(0, text.find(';')));
    auto size = parse_number<std::uint64_t>(text, 16);
    if (!size) {
      return base::fail(errors::kBadResponse, "chunk size");
    }
    if (*size == 0) {
      done_ = true;  // trailers are not read
      return 0;
    }
    remaining_ = *size;
    in_chunk_ = true;
  }
  auto got = in_->read(out, static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_)));
  if (!got) {
    return got;
  }
  if (*got == 0) {
    return base::fail(errors::kBadResponse, "chunk cut short");
  }
  remaining_ -= *got;
  if (remaining_ == 0) {
    in_chunk_ = false;
    auto terminator = next_line(*in_);
    if (!terminator || !terminator->empty()) {
      return base::fail(errors::kBadResponse, "chunk terminator");
    }
  }
  return got;
}

base::Result<std::string> read_body(Body& body, std::size_t limit) {
  std::string out;
  char buffer[kReadBufferSize];
  for (;;) {
    auto n = body.read(buffer, sizeof buffer);
    if (!n) {
      return tl::unexpected(n.error());
    }
    if (*n == 0) {
      return out;
    }
    if (out.size() + *n > limit) {
      return base::fail(errors::kTooLarge);
    }
    out.append(buffer, *n);
  }
}

}  // namespace quillmere::local_privacy
