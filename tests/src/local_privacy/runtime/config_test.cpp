#include "src/local_privacy/runtime/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/local_privacy/runtime/install.hpp"
#include "tests/src/local_privacy/runtime/fixture.hpp"

namespace quillmere::local_privacy::runtime {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// A runtime root with a state file naming `version` and, when `make_dir`, its directory.
fs::path make_root(const TempDir& tmp, const std::string& state, const std::string& version,
                   bool make_dir = true) {
  fs::path root = tmp.path() / kRuntimeDirName;
  fs::create_directories(root / "versions");
  if (make_dir && !version.empty() && version.find('/') == std::string::npos) {
    fs::create_directories(root / "versions" / version);
  }
  write_file(root / kStateFileName, state);
  return root;
}

std::string state_with(const std::string& version) {
  return base::Json{{"version", version}}.dump();
}

TEST(RuntimeConfig, SecureDirCreatesTightensAndRefusesLinks) {
  TempDir tmp;
  fs::path deep = tmp.path() / "a" / "b" / "c";
  ASSERT_TRUE(secure_dir(deep));
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);  // parents are made 0700 as well

  fs::path loose = tmp.path() / "loose";
  ASSERT_EQ(::mkdir(loose.c_str(), 0755), 0);
  ASSERT_TRUE(secure_dir(loose));
  EXPECT_EQ(mode_of(loose), 0700u);

  fs::path target = tmp.path() / "target";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  fs::create_directory_symlink(target, tmp.path() / "link");
  EXPECT_EQ(secure_dir(tmp.path() / "link").error().code, "component_invalid");
  EXPECT_EQ(mode_of(target), 0755u);  // the link's target is left alone

  write_file(tmp.path() / "file", "x");
  EXPECT_EQ(secure_dir(tmp.path() / "file").error().code, "no_storage");
}

TEST(RuntimeConfig, SafePathRefusesRelativePathsAndLinkedAncestors) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "real" / "inner");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "alias");
  EXPECT_TRUE(safe_path(tmp.path() / "real" / "inner" / "missing"));
  EXPECT_EQ(safe_path("relative/path").error().code, "component_invalid");
  EXPECT_EQ(safe_path(tmp.path() / "alias" / "inner").error().code, "component_invalid");
  EXPECT_EQ(safe_path(tmp.path() / "alias").error().code, "component_invalid");
}

TEST(RuntimeConfig, LoadAndInstalled) {
  {
    TempDir tmp;
    fs::create_directories(tmp.path() / kRuntimeDirName);
    EXPECT_EQ(load(tmp.path() / kRuntimeDirName).error().code, "component_not_installed");
    EXPECT_EQ(installed(tmp.path()), std::nullopt);
  }
  {
    TempDir tmp;
    fs::path root = make_root(tmp, state_with("1.2.3"), "1.2.3");
    ASSERT_TRUE(load(root));
    EXPECT_EQ(installed(tmp.path()), "1.2.3");
    fs::remove(root / "versions" / "1.2.3");  // the version directory was deleted
    EXPECT_EQ(load(root).error().code, "component_invalid");
  }
  {
    // The runtime root reached through a link is refused even though the tree is real.
    TempDir tmp;
    fs::path real = tmp.path() / "elsewhere";
    make_root(tmp, state_with("1.2.3"), "1.2.3");
    fs::rename(tmp.path() / kRuntimeDirName, real);
    fs::create_directory_symlink(real, tmp.path() / kRuntimeDirName);
    EXPECT_EQ(load(tmp.path() / kRuntimeDirName).error().code, "component_invalid");
    EXPECT_EQ(installed(tmp.path()), std::nullopt);
  }
  {
    TempDir tmp;
    fs::path root = tmp.path() / kRuntimeDirName;
    fs::create_directories(root / kStateFileName);  // a directory in its place
    EXPECT_EQ(load(root).error().code, "component_invalid");
  }
}

TEST(RuntimeConfig, StateFileSizeLimit) {
  for (std::size_t size : {std::size_t{131072}, std::size_t{131073}}) {
    SCOPED_TRACE(size);
    TempDir tmp;
    std::string text = state_with("1.0.0");
    text.insert(text.size() - 1, size - text.size(), ' ');  // pad inside the object
    ASSERT_EQ(text.size(), size);
    fs::path root = make_root(tmp, text, "1.0.0");
    EXPECT_EQ(load(root).has_value(), size == 131072);
  }
}

TEST(RuntimeConfig, StateFileVersionRules) {
  struct Case {
    std::string version;
    bool ok;
  } cases[] = {
      {"1.2.3-beta_4.rc", true},
      {"A", true},
      {"1..2", false},
      {".1.2", false},
      {"1/2", false},
      {"", false},
      {std::string(96, 'a'), true},
      {std::string(97, 'a'), false},
      {"-1", false},
      {"1 2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(version(c.version), c.ok);
    TempDir tmp;
    fs::path root = make_root(tmp, state_with(c.version), c.version);
    EXPECT_EQ(load(root).has_value(), c.ok);
  }
  TempDir tmp;
  EXPECT_FALSE(load(make_root(tmp, "{\"version\":1}", "")).has_value());
  EXPECT_FALSE(load(make_root(tmp, "not json", "")).has_value());
}

TEST(RuntimeConfig, Semver) {
  EXPECT_EQ(*semver("0.1.67"), (Semver{0, 1, 67}));
  EXPECT_EQ(*semver("007.+8.4294967295"), (Semver{7, 8, 4294967295u}));
  for (const char* bad : {"1.2", "1.2.3.4", "1.x.3", "1..3", "1.2.4294967296", "1.-2.3", " 1.2.3",
                          "1.2.3 ", "+.1.2", "1.2.++3", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(semver(bad).error().code, "component_invalid");
  }
  EXPECT_LT(*semver("0.1.67"), *semver("0.2.0"));
  EXPECT_LT(*semver("0.9.0"), *semver("0.10.0"));  // numbers, not text
}

TEST(RuntimeConfig, FeedBaseRules) {
  struct Case {
    std::string url;
    std::optional<std::string> base;
  } cases[] = {
      {"https://updates.example/app-updates/latest.json", "https://updates.example/app-updates"},
      {"https://h:8443/x/app-updates/latest.json", "https://h:8443/x/app-updates"},
      {"http://updates.example/app-updates/latest.json", std::nullopt},
      {"https://updates.example/updates/latest.json", std::nullopt},
      {"https://updates.example/app-updates/feed.json", std::nullopt},
      {"https://updates.example/app-updates?x=1/app-updates/latest.json", std::nullopt},
      {"https://updates.example/#/app-updates/latest.json", std::nullopt},
      {"https://user@updates.example/app-updates/latest.json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto b = base(base::Json{{"updater", {{"url", c.url}}}});
    EXPECT_EQ(b ? std::optional(*b) : std::nullopt, c.base);
  }
  EXPECT_FALSE(base(base::Json::object()).has_value());
  EXPECT_FALSE(base(base::Json{{"updater", {{"url", 5}}}}).has_value());
}

TEST(ComponentProgress, EventShapeAndPercent) {
  struct Case {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    base::Json percent;
  } cases[] = {{0, std::nullopt, nullptr},
               {1, 3, 33},
               {2, 3, 66},
               {5, 5, 100},
               {UINT64_MAX, UINT64_MAX, 100},
               {UINT64_MAX - 1, UINT64_MAX, 99}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    Job::progress("downloading", c.received, c.total, "1.0.0");
    auto p = last_progress();
    EXPECT_EQ(p["percent"], c.percent);
    EXPECT_EQ(p["kind"], "componentProgress");
    EXPECT_EQ(p["version"], "1.0.0");
    EXPECT_EQ(p["error"], nullptr);
  }
  Job::progress("error", 0, std::nullopt, std::nullopt, "download_failed");
  TempDir tmp;
  auto s = runtime::status(tmp.path());
  EXPECT_EQ(s["state"], "error");  // the last progress state wins over "not_installed"
  EXPECT_EQ(s["error"], "download_failed");
}

TEST(ComponentStatus, ExistingDataAndInstalledVersion) {
  Job::progress("ready", 0);  // a finished job: the tree decides the state
  TempDir tmp;
  auto s = runtime::status(tmp.path());
  EXPECT_EQ(s, (base::Json{{"state", "not_installed"},
                           {"bundled", false},
                           {"installedVersion", nullptr},
                           {"hasExistingData", false},
                           {"received", 0},
                           {"total", nullptr},
                           {"percent", nullptr},
                           {"error", nullptr}}));
  make_root(tmp, state_with("1.0.0"), "1.0.0");
  fs::create_directories(tmp.path() / "privacy");  // empty: no data yet
  s = runtime::status(tmp.path());
  EXPECT_EQ(s["state"], "ready");
  EXPECT_EQ(s["installedVersion"], "1.0.0");
  EXPECT_EQ(s["hasExistingData"], false);
  write_file(tmp.path() / "privacy" / "section", "x");
  EXPECT_EQ(runtime::status(tmp.path())["hasExistingData"], true);

  // A linked "privacy" directory does not count; the meta directory decides then.
  TempDir other;
  fs::create_directories(other.path() / "real");
  write_file(other.path() / "real" / "x", "x");
  fs::create_directory_symlink(other.path() / "real", other.path() / "privacy");
  EXPECT_EQ(runtime::status(other.path())["hasExistingData"], false);
  fs::create_directories(other.path() / "local-privacy-meta" / "m");
  EXPECT_EQ(runtime::status(other.path())["hasExistingData"], true);
}

}  // namespace
}  // namespace quillmere::local_privacy::runtime
