#include "platform/framework/services.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace framework {
namespace {

TEST(DefaultDataDir, FollowsXdgThenHomeAndRefusesPathLikeIdentities) {
  ::setenv("XDG_DATA_HOME", "/srv/xdg", 1);
  EXPECT_EQ(default_data_dir("cn.quillmere.desktop"), "/srv/xdg/cn.quillmere.desktop");
  ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  ::setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(default_data_dir("cn.quillmere.desktop"),
            "/home/ann/.local/share/cn.quillmere.desktop");
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(default_data_dir(bad));
  }
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace framework
