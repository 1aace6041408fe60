#include "src/private_link/webrtc_crypto/internal/der.hpp"

#include <string>

namespace quillmere::private_link::internal {
namespace {

struct CivilTime {
  std::int64_t year;
  int month, day, hour, minute, second;
};

// Proleptic Gregorian calendar date from days since 1970-01-01 (the era-based algorithm of
// H. Hinnant's "chrono-Compatible Low-Level Date Algorithms").
CivilTime civil_from_unix(std::int64_t t) {
  std::int64_t days = t / 86400;
  std::int64_t rem = t % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year,
          month,
          day,
          static_cast<int>(rem / 3600),
          static_cast<int>(rem / 60 % 60),
          static_cast<int>(rem % 60)};
}

}  // namespace

base::Bytes der_tlv(std::uint8_t tag, base::ByteView content) {
  base::Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    int bytes = 0;
    for (std::size_t v = n; v != 0; v >>= 8) {
      ++bytes;
    }
    out.push_back(static_cast<std::uint8_t>(0x80 | bytes));
    for (int i = bytes - 1; i >= 0; --i) {
      out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

base::Bytes der_constructed(std::uint8_t tag, std::initializer_list<base::ByteView> elements) {
  base::Bytes content;
  for (base::ByteView e : elements) {
    content.insert(content.end(), e.begin(), e.end());
  }
  return der_tlv(tag, content);
}

base::Bytes der_bit_string(base::ByteView bits) {
  base::Bytes content{0x00};
  content.insert(content.end(), bits.begin(), bits.end());
  return der_tlv(kDerBitString, content);
}

std::optional<base::Bytes> der_certificate_time(std::int64_t unix_seconds) {
  // Keep the day arithmetic far from overflow; anything past year 9999 is rejected anyway.
  constexpr std::int64_t kLimit = std::int64_t{400} * 146097 * 86400;
  if (unix_seconds > kLimit || unix_seconds < -kLimit) {
    return std::nullopt;
  }
  const CivilTime c = civil_from_unix(unix_seconds);
  if (c.year < 0 || c.year > 9999) {
    return std::nullopt;
  }
  const bool utc = c.year >= 1950 && c.year <= 2049;
  std::string text;
  auto digits = [&text](std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      std::int64_t v = value;
      for (int j = 0; j < i; ++j) {
        v /= 10;
      }
      text.push_back(static_cast<char>('0' + v % 10));
    }
  };
  digits(utc ? c.year % 100 : c.year, utc ? 2 : 4);
  for (int part : {c.month, c.day, c.hour, c.minute, c.second}) {
    digits(part, 2);
  }
  text.push_back('Z');
  return der_tlv(utc ? kDerUtcTime : kDerGeneralizedTime, base::as_bytes(text));
}

}  // namespace quillmere::private_link::internal
