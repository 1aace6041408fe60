#include "platform/base/lazy_library.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

using VersionFn = const char* (*)();

TEST(LazyLibrary, OpensTheLibraryOnTheFirstLookupAndFindsItsFunctions) {
  LazyLibrary zlib("libz.so.1");
  auto version = reinterpret_cast<VersionFn>(zlib.symbol("zlibVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version()[0], '1');
  EXPECT_EQ(zlib.symbol("zlibVersion"), reinterpret_cast<void*>(version));
}

TEST(LazyLibraryDeathTest, AMissingLibraryOrFunctionEndsTheProcessNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(LazyLibrary("libqm-not-installed.so.0").symbol("f"),
               "cannot load library libqm-not-installed\\.so\\.0");
  EXPECT_DEATH(LazyLibrary("libz.so.1").symbol("qm_no_such_function"),
               "cannot load function qm_no_such_function");
}

}  // namespace
}  // namespace base
