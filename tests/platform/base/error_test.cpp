#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

template <class T>
concept Failable = requires(T code) {
  base::fail(code);
};

// Only a named code or a whole Error reaches fail: a literal or a run-time string must not
// compile, or a misspelt code would slip through again.
static_assert(Failable<base::ErrorCode>);
static_assert(Failable<base::Error>);
static_assert(!Failable<const char*>);
static_assert(!Failable<std::string>);
static_assert(!Failable<std::string_view>);

constexpr base::ErrorCode kSample{"sample_code"};

TEST(ErrorCode, ReachesTheErrorTextUnchangedAndComparesWithStrings) {
  const base::Status failed = base::fail(kSample, "detail");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "sample_code");
  EXPECT_EQ(failed.error().detail, "detail");
  EXPECT_TRUE(failed.error().code == kSample);
  EXPECT_TRUE(kSample == std::string_view("sample_code"));
  EXPECT_FALSE(failed.error().code == base::ErrorCode{"other_code"});
  EXPECT_EQ(base::Error(std::string("sample_code")), base::Error(kSample));
}

}  // namespace
