#include "src/local_privacy/runtime/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include "src/local_privacy/runtime/code_signing.hpp"
#include "src/local_privacy/runtime/config.hpp"
#include "src/local_privacy/runtime/tar_reader.hpp"
#include "tests/src/local_privacy/runtime/fixture.hpp"

namespace quillmere::local_privacy::runtime::archive {
namespace {

namespace fs = std::filesystem;
using testing::Component;
using testing::TarSpec;
using testing::TarSpecEntry;
using testing::TempDir;

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_test_settings(); }

  // Extracts an archive written from `spec` into a fresh "root".
  base::Status extract_spec(const TarSpec& spec) {
    const fs::path file = tmp_.path() / "a.tar.gz";
    fs::remove(file);
    testing::write_tar_gz(spec, file);
    dest_ = tmp_.path() / ("root" + std::to_string(++count_));
    EXPECT_TRUE(secure_dir(dest_));
    return extract(file, dest_, job_);
  }

  TempDir tmp_;
  fs::path dest_;
  Job job_;
  int count_ = 0;
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST_F(ArchiveTest, ExtractsFilesAndDirectoriesWithTightModes) {
  for (const char* format : {"pax", "gnu", "ustar"}) {
    SCOPED_TRACE(format);
    TarSpec spec{.format = format};
    spec.entries = {{.name = "bin", .type = "dir", .mode = 0755},
                    {.name = "bin/tool", .mode = 0755, .data = "#!/bin/sh\n"},
                    {.name = "share//doc/readme", .mode = 0644, .data = std::string(70000, 'r')},
                    {.name = "bin", .type = "dir", .mode = 0755}};  // a repeated directory passes
    ASSERT_TRUE(extract_spec(spec));
    EXPECT_EQ(mode_of(dest_ / "bin/tool"), 0700u);
    EXPECT_EQ(mode_of(dest_ / "share/doc/readme"), 0600u);
    EXPECT_EQ(mode_of(dest_ / "share/doc"), 0700u);
    EXPECT_EQ(testing::read_file(dest_ / "share/doc/readme"), std::string(70000, 'r'));
  }
}

TEST_F(ArchiveTest, LongNamesFromPaxAndGnuHeadersAreFolded) {
  const std::string long_dir(150, 'd');
  const std::string name = long_dir + "/" + std::string(120, 'f');
  for (const char* format : {"pax", "gnu"}) {
    SCOPED_TRACE(format);
    TarSpec spec{.format = format};
    spec.entries = {{.name = name, .data = "deep"}};
    ASSERT_TRUE(extract_spec(spec));
    EXPECT_EQ(testing::read_file(dest_ / name), "deep");
  }
}

TEST_F(ArchiveTest, RefusesUnsafeEntries) {
  struct Case {
    const char* label;
    TarSpecEntry entry;
  } cases[] = {
      {"symlink", {.name = "lib/link", .type = "symlink", .link = "target"}},
      {"hard link", {.name = "lib/hard", .type = "hardlink", .link = "lib/a"}},
      {"fifo", {.name = "pipe", .type = "fifo"}},
      {"device", {.name = "dev", .type = "chr"}},
      {"absolute", {.name = "/etc/passwd", .data = "x"}},
      {"dot first", {.name = "./a", .data = "x"}},
      {"dot dot", {.name = "a/../../b", .data = "x"}},
      {"backslash", {.name = "a\\b", .data = "x"}},
      {"too long", {.name = std::string(2049, 'p'), .data = "x"}},
      {"pax path escapes", {.name = "ok", .data = "x", .pax = {{"path", "../escape"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TarSpec spec;
    spec.entries = {{.name = "lib/a", .data = "a"}, c.entry};
    auto r = extract_spec(spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "component_invalid");
    EXPECT_FALSE(fs::exists(tmp_.path() / "escape"));
  }
}

TEST_F(ArchiveTest, DuplicateFilesAndStrayNameBytesFail) {
  TarSpec dup;
  dup.entries = {{.name = "a", .data = "1"}, {.name = "a", .data = "2"}};
  EXPECT_EQ(extract_spec(dup).error().code, "component_invalid");
  EXPECT_EQ(testing::read_file(dest_ / "a"), "1");  // the first stays as written

  TarSpec stray;
  stray.format = "ustar";
  stray.entries = {{.name = "abc", .data = "1"}};
  stray.patches = {{0, 10, "Z"}};  // "abc\0...Z..." in the name field
  EXPECT_EQ(extract_spec(stray).error().code, "component_invalid");

  TarSpec big;
  big.format = "ustar";
  big.entries = {{.name = "huge", .data = "1"}};
  big.patches = {{0, 124, "02000000001"}};  // 256 MiB + 1 in the size field
  EXPECT_EQ(extract_spec(big).error().code, "component_invalid");
}

TEST_F(ArchiveTest, PaxGlobalHeaders) {
  TarSpec comment;
  comment.global = {{"comment", "built by the tests"}};
  comment.entries = {{.name = "a", .data = "1"}};
  EXPECT_TRUE(extract_spec(comment));

  TarSpec path;
  path.global = {{"path", "elsewhere"}};
  path.entries = {{.name = "a", .data = "1"}};
  EXPECT_EQ(extract_spec(path).error().code, "component_invalid");
}

TEST_F(ArchiveTest, EntryCountLimit) {
  for (std::size_t count : {std::size_t{50001}, std::size_t{50002}}) {
    SCOPED_TRACE(count);
    TarSpec spec{.format = "ustar"};
    spec.entries.assign(count, {.name = "d", .type = "dir"});
    EXPECT_EQ(extract_spec(spec).has_value(), count == 50001);
  }
}

TEST_F(ArchiveTest, CorruptAndCancelled) {
  TarSpec spec;
  spec.entries = {{.name = "a", .data = std::string(5000, 'a')}};
  const fs::path file = tmp_.path() / "c.tar.gz";
  testing::write_tar_gz(spec, file);
  std::string bytes = testing::read_file(file);
  testing::write_file(file, bytes.substr(0, bytes.size() / 2));
  ASSERT_TRUE(secure_dir(tmp_.path() / "r1"));
  EXPECT_EQ(extract(file, tmp_.path() / "r1", job_).error().code, "component_invalid");

  testing::write_file(file, "not gzip at all");
  EXPECT_EQ(extract(file, tmp_.path() / "r1", job_).error().code, "component_invalid");

  testing::write_file(file, bytes);
  Job cancelled;
  cancelled.cancel();
  EXPECT_EQ(extract(file, tmp_.path() / "r1", cancelled).error().code, "cancelled");
}

TEST_F(ArchiveTest, ValidateDownloadAndDigest) {
  const fs::path file = tmp_.path() / "f";
  testing::write_file(file, "\xcf\xfa\xed\xfe rest");  // MH_MAGIC_64, little-endian
  auto d = digest(file);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->macho);
  EXPECT_EQ(d->sha256, testing::sha256_hex("\xcf\xfa\xed\xfe rest"));
  EXPECT_TRUE(validate_download(file, 9, d->sha256));
  EXPECT_FALSE(validate_download(file, 10, d->sha256));
  EXPECT_FALSE(validate_download(file, 9, std::string(64, '0')));
  testing::write_file(file, "\xfe\xed");
  EXPECT_FALSE(digest(file)->macho);  // shorter than a magic
  fs::create_symlink(file, tmp_.path() / "l");
  EXPECT_FALSE(digest(tmp_.path() / "l"));
}

// A component unpacked into a tree, for the tree checks.
class TreeTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    component_ = Component::make("2.0.0");
  }
  void unpack() {
    component_.pack(tmp_.path());
    testing::write_file(tmp_.path() / "c.tar.gz", component_.archive);
    dest_ = tmp_.path() / ("tree" + std::to_string(++count_));
    ASSERT_TRUE(secure_dir(dest_));
    ASSERT_TRUE(extract(tmp_.path() / "c.tar.gz", dest_, job_));
  }
  Expected expected() const {
    return {testing::kAppId, "2.0.0", testing::kTeam, testing::sha256_hex(component_.manifest)};
  }
  Component component_;
};

TEST_F(TreeTest, AcceptsTheListedTree) {
  unpack();
  EXPECT_TRUE(verify(dest_, expected(), &job_));
  EXPECT_TRUE(verify(dest_, expected(), nullptr));
  Expected other = expected();
  other.version = "2.0.1";
  EXPECT_FALSE(verify(dest_, other, nullptr));
  other = expected();
  other.manifest_sha256 = std::string(64, 'a');
  EXPECT_FALSE(verify(dest_, other, nullptr));
}

TEST_F(TreeTest, RefusesChangedTrees) {
  unpack();
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"extra file", [](const fs::path& d) { testing::write_file(d / "share/extra", "x"); }},
      {"missing file", [](const fs::path& d) { fs::remove(d / "share/readme.txt"); }},
      {"changed file", [](const fs::path& d) { testing::write_file(d / "share/readme.txt", "y"); }},
      {"symlink", [](const fs::path& d) { fs::create_symlink("readme.txt", d / "share/l"); }},
      {"hard link",
       [](const fs::path& d) { fs::create_hard_link(d / "share/readme.txt", d / "hl"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    unpack();
    c.change(dest_);
    EXPECT_EQ(verify(dest_, expected(), nullptr).error().code, "component_invalid");
  }
}

TEST_F(TreeTest, ManifestRules) {
  // A tree without one of the required programs is refused even when it matches its list.
  component_.files.erase("pg/bin/postgres");
  unpack();
  EXPECT_EQ(verify(dest_, expected(), nullptr).error().code, "component_invalid");

  std::string manifest =
      R"({"id":"a","version":"v","team_id":"T","arch":"x","schema":"1.1","files":{}})";
  EXPECT_TRUE(parse_manifest(base::as_bytes(manifest)));
  for (const char* bad :
       {R"({"id":"a","id":"b","version":"v","team_id":"T","arch":"x","schema":"1.1","files":{}})",
        R"({"version":"v","team_id":"T","arch":"x","schema":"1.1","files":{}})",
        R"({"id":"a","version":"v","team_id":"T","arch":"x","schema":"1.1","files":{"a":1}})",
        R"([])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_manifest(base::as_bytes(std::string_view(bad))));
  }
}

TEST_F(TreeTest, UpperCaseDigestInManifestFails) {
  component_.pack(tmp_.path());
  unpack();
  // Rewrite manifest.json with one digest in upper case; the expected digest follows it.
  auto json = base::Json::parse(component_.manifest);
  std::string digest = json["files"]["share/readme.txt"];
  for (auto& ch : digest) {
    ch = static_cast<char>(std::toupper(ch));
  }
  json["files"]["share/readme.txt"] = digest;
  component_.manifest = json.dump();
  fs::remove(dest_ / "manifest.json");
  testing::write_file(dest_ / "manifest.json", component_.manifest);
  EXPECT_EQ(verify(dest_, expected(), nullptr).error().code, "component_invalid");
}

TEST_F(TreeTest, ManifestSizeLimit) {
  unpack();
  for (std::size_t size : {std::size_t{kMaxManifestBytes}, std::size_t{kMaxManifestBytes + 1}}) {
    SCOPED_TRACE(size);
    std::string text = component_.manifest;
    text.insert(text.size() - 1, size - text.size(), ' ');
    fs::remove(dest_ / "manifest.json");
    testing::write_file(dest_ / "manifest.json", text);
    Expected e = expected();
    e.manifest_sha256 = testing::sha256_hex(text);
    EXPECT_EQ(verify(dest_, e, nullptr).has_value(), size == kMaxManifestBytes);
  }
}

TEST_F(TreeTest, SealsAreCheckedMoreStrictlyAtInstallation) {
  component_.files["bin/python3.12"] = "python runtime, unsealed";
  unpack();
  EXPECT_TRUE(verify(dest_, expected(), nullptr));  // the pre-start check
  EXPECT_EQ(verify(dest_, expected(), &job_).error().code, "component_invalid");

  component_ = Component::make("2.0.0");
  component_.files["bin/local-privacy"] = "helper, unsealed";
  unpack();
  EXPECT_EQ(verify(dest_, expected(), nullptr).error().code, "component_invalid");

  component_ = Component::make("2.0.0");
  component_.files["share/plugin.so"] = "unsealed library";
  unpack();
  EXPECT_TRUE(verify(dest_, expected(), nullptr));
  EXPECT_FALSE(verify(dest_, expected(), &job_));
}

TEST(CodeSigning, TeamsAndSeals) {
  testing::use_test_settings();
  EXPECT_TRUE(apple::valid_team("ABCDEFGH12"));
  for (const char* bad : {"abcdefgh12", "ABCDEFGH1", "ABCDEFGH123", "ABCDEFGH-2"}) {
    EXPECT_FALSE(apple::valid_team(bad)) << bad;
  }
  EXPECT_EQ(*apple::team(), testing::kTeam);
  TempDir tmp;
  testing::write_file(tmp.path() / "ok", testing::sealed("program"));
  EXPECT_TRUE(apple::verify(tmp.path() / "ok", testing::kTeam));
  EXPECT_FALSE(apple::verify(tmp.path() / "ok", "OTHERTEAM1"));
  std::string tampered = testing::sealed("program");
  tampered[0] = 'P';
  testing::write_file(tmp.path() / "bad", tampered);
  EXPECT_FALSE(apple::verify(tmp.path() / "bad", testing::kTeam));
}

}  // namespace
}  // namespace quillmere::local_privacy::runtime::archive
