#include "src/local_privacy/runtime/tar_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quillmere::local_privacy::runtime {
namespace {

constexpr base::ErrorCode kTruncated{"tar_truncated"};
constexpr base::ErrorCode kBadHeader{"tar_bad_header"};
constexpr base::ErrorCode kTooLarge{"tar_too_large"};

using Header = std::array<std::uint8_t, kTarBlock>;

std::string field_text(const Header& h, std::size_t offset, std::size_t length) {
  const char* begin = reinterpret_cast<const char*>(h.data() + offset);
  return std::string(begin, strnlen(begin, length));
}

// An octal number field (POSIX), or GNU's base-256 form for large values (high bit set).
std::optional<std::uint64_t> number_field(std::span<const std::uint8_t> f) {
  if (!f.empty() && f[0] == 0x80) {
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < f.size(); ++i) {
      if (value >> 56) {
        return std::nullopt;
      }
      value = value << 8 | f[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') {
    ++i;
  }
  std::size_t digits = 0;
  std::uint64_t value = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) {
    if (value >> 61) {
      return std::nullopt;
    }
    value = value * 8 + (f[i] - '0');
  }
  for (; i < f.size(); ++i) {
    if (f[i] != ' ' && f[i] != 0) {
      return std::nullopt;
    }
  }
  if (digits == 0) {
    return std::nullopt;
  }
  return value;
}

bool checksum_ok(const Header& h) {
  auto stored = number_field(std::span(h).subspan(148, 8));
  if (!stored) {
    return false;
  }
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kTarBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : h[i];
  }
  return sum == *stored;
}

bool all_zero(const Header& h) {
  return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

std::string header_path(const Header& h) {
  std::string name = field_text(h, 0, 100);
  // POSIX ustar carries a prefix; GNU's "ustar  " magic uses those bytes for other things.
  if (std::memcmp(h.data() + 257, "ustar\0", 6) == 0) {
    std::string prefix = field_text(h, 345, 155);
    if (!prefix.empty()) {
      return prefix + "/" + name;
    }
  }
  return name;
}

}  // namespace

base::Result<std::vector<std::pair<std::string, std::string>>> parse_pax_records(
    std::string_view data) {
  std::vector<std::pair<std::string, std::string>> records;
  while (!data.empty()) {
    std::size_t space = data.find(' ');
    std::size_t length = 0;
    auto [end, ec] =
        std::from_chars(data.data(), data.data() + std::min(space, data.size()), length);
    if (space == std::string_view::npos || space == 0 || ec != std::errc() ||
        end != data.data() + space || length <= space + 1 || length > data.size() ||
        data[length - 1] != '\n') {
      return base::fail(kBadHeader, "malformed pax record");
    }
    std::string_view record = data.substr(space + 1, length - space - 2);
    std::size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return base::fail(kBadHeader, "pax record without key");
    }
    records.emplace_back(std::string(record.substr(0, eq)), std::string(record.substr(eq + 1)));
    data.remove_prefix(length);
  }
  return records;
}

base::Result<std::uint32_t> header_mode(std::span<const std::uint8_t, kTarBlock> header) {
  auto mode = number_field(header.subspan(100, 8));
  if (!mode || *mode > 07777777) {
    return base::fail(kBadHeader, "unreadable mode");
  }
  return static_cast<std::uint32_t>(*mode);
}

base::Status TarReader::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = read_(out);
    if (!n) {
      return base::fail(n.error());
    }
    if (*n == 0) {
      return base::fail(kTruncated, "archive ends early");
    }
    out = out.subspan(*n);
  }
  return {};
}

base::Status TarReader::skip(std::uint64_t bytes) {
  std::uint8_t scratch[4096];
  while (bytes > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, sizeof scratch));
    if (auto ok = read_exact(std::span(scratch, n)); !ok) {
      return ok;
    }
    bytes -= n;
  }
  return {};
}

base::Result<std::string> TarReader::read_extension(std::uint64_t size) {
  if (size > kMaxTarExtension) {
    return base::fail(kTooLarge, "extended header too large");
  }
  std::string data(static_cast<std::size_t>(size), '\0');
  if (auto ok = read_exact(std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
      !ok) {
    return base::fail(ok.error());
  }
  if (auto ok = skip((kTarBlock - size % kTarBlock) % kTarBlock); !ok) {
    return base::fail(ok.error());
  }
  return data;
}

base::Result<std::optional<TarEntry>> TarReader::next() {
  if (ended_) {
    return std::nullopt;
  }
  if (auto ok = skip(data_left_ + padding_); !ok) {
    return base::fail(ok.error());
  }
  data_left_ = padding_ = 0;
  std::optional<std::string> path, link;
  std::optional<std::uint64_t> size;
  for (;;) {
    TarEntry e;
    std::size_t got = 0;
    while (got < kTarBlock) {
      auto n = read_(std::span(e.header).subspan(got));
      if (!n) {
        return base::fail(n.error());
      }
      if (*n == 0) {
        break;
      }
      got += *n;
    }
    if (got == 0 || (got == kTarBlock && all_zero(e.header))) {
      ended_ = true;  // end of stream on a header boundary, or the end-of-archive block
      return std::nullopt;
    }
    if (got < kTarBlock) {
      return base::fail(kTruncated, "archive ends inside a header");
    }
    auto header_size = number_field(std::span(e.header).subspan(124, 12));
    if (!checksum_ok(e.header) || !header_size) {
      return base::fail(kBadHeader, "bad header checksum or size");
    }
    e.type = e.header[156] == 0 ? '0' : static_cast<char>(e.header[156]);
    e.size = *header_size;
    if (e.type == 'x' || e.type == 'L' || e.type == 'K') {
      auto data = read_extension(e.size);
      if (!data) {
        return base::fail(data.error());
      }
      if (e.type == 'L') {
        path = std::string(data->c_str());  // NUL-terminated
      } else if (e.type == 'K') {
        link = std::string(data->c_str());
      } else {
        auto records = parse_pax_records(*data);
        if (!records) {
          return base::fail(records.error());
        }
        for (auto& [key, value] : *records) {
          if (key == "path") {
            path = value;
          } else if (key == "linkpath") {
            link = value;
          } else if (key == "size") {
            std::uint64_t v = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
            if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
              return base::fail(kBadHeader, "bad pax size");
            }
            size = v;
          }
        }
      }
      continue;
    }
    e.path = path ? *path : header_path(e.header);
    e.link_path = link ? *link : field_text(e.header, 157, 100);
    if (size && e.type != 'g') {
      e.size = *size;
    }
    data_left_ = e.size;
    padding_ = (kTarBlock - e.size % kTarBlock) % kTarBlock;
    return e;
  }
}

base::Result<std::size_t> TarReader::read_data(std::span<std::uint8_t> out) {
  if (data_left_ == 0 || out.empty()) {
    return 0;
  }
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), data_left_));
  auto n = read_(out.first(want));
  if (!n) {
    return base::fail(n.error());
  }
  if (*n == 0) {
    return base::fail(kTruncated, "archive ends inside an entry");
  }
  data_left_ -= *n;
  return *n;
}

}  // namespace quillmere::local_privacy::runtime
