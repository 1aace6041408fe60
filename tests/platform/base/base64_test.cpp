#include "platform/base/base64.hpp"

#include <gtest/gtest.h>

#include "platform/base/hex.hpp"

namespace base {
namespace {

struct Vector {
  const char* bytes;
  const char* standard;
  const char* url;
};

// RFC 4648 section 10, plus bytes that differ between the two alphabets.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
};

TEST(Base64, RoundTripsTheRfcVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.standard);
    EXPECT_EQ(base64_encode(as_bytes(v.bytes)), v.standard);
    EXPECT_EQ(base64url_encode(as_bytes(v.bytes)), v.url);
    EXPECT_EQ(as_text(*base64_decode(v.standard)), v.bytes);
    EXPECT_EQ(as_text(*base64url_decode(v.url)), v.bytes);
  }
}

TEST(Base64, RefusesNonCanonicalInput) {
  const char* standard_bad[] = {"Zg",   "Zg=",  "Zh==", "Zm9v\n", " Zm9v",
                                "Zm=v", "-_-_", "====", "Zg===",  "Z==="};
  for (const char* text : standard_bad) {
    SCOPED_TRACE(text);
    auto r = base64_decode(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_base64");
  }
  const char* url_bad[] = {"Zg==", "Zh", "+/+/", "Z", "Zm9vY"};
  for (const char* text : url_bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64url_decode(text));
  }
}

TEST(Hex, DecodesEitherCaseAndRefusesOddOrForeignDigits) {
  EXPECT_EQ(hex_lower(*hex_decode("00FFa5")), "00ffa5");
  EXPECT_EQ(hex_upper(*hex_decode("00ffa5")), "00FFA5");
  EXPECT_EQ(hex_decode("abc").error().code, "invalid_hex");
  EXPECT_EQ(hex_decode("zz").error().code, "invalid_hex");
}

}  // namespace
}  // namespace base
