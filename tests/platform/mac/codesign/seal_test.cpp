#include "platform/mac/codesign/seal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/mac/codesign/requirement.hpp"
#include "platform/mac/codesign/running_code.hpp"

namespace mac::codesign {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-seal-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    bundle_ = root_ / "Demo.app";
    write_file(bundle_ / "Contents/MacOS/demo", "main program");
    write_file(bundle_ / "Contents/MacOS/helper", "helper program");
    write_file(bundle_ / "Contents/Resources/data/a.txt", "resource");
    fs::create_symlink("data/a.txt", bundle_ / "Contents/Resources/link");
    anchor_ = *generate_key_pair();
    team_ = *generate_key_pair();
  }
  void TearDown() override { fs::remove_all(root_); }

  SealRequest request(std::string team_id = "AB12CD34EF") {
    auto cert = certify_team(anchor_.seed.view(), team_id, team_.public_key);
    return {"cn.example.demo", "MacOS/demo", std::move(team_id), team_.public_key, *cert};
  }

  fs::path root_;
  fs::path bundle_;
  KeyPair anchor_;
  KeyPair team_;
};

TEST_F(SealTest, SealedBundleVerifiesAndItsFileRoundTrips) {
  auto sealed = seal_bundle(bundle_.string(), request(), team_.seed.view());
  ASSERT_TRUE(sealed) << sealed.error().detail;
  ASSERT_EQ(sealed->files.size(), 4u);
  EXPECT_EQ(sealed->files[3].path, "Resources/link");
  EXPECT_EQ(sealed->files[3].kind, FileKind::link);

  auto verified = verify_bundle(bundle_.string(), anchor_.public_key);
  ASSERT_TRUE(verified) << verified.error().code << " " << verified.error().detail;
  EXPECT_EQ(verified->identity.bundle_id, "cn.example.demo");

  auto parsed = parse_seal(read_file(bundle_ / std::string(SEAL_PATH)));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(serialize_seal(*parsed), read_file(bundle_ / std::string(SEAL_PATH)));
}

TEST_F(SealTest, ChangesAfterSealingAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"content changed",
       [](const fs::path& b) { write_file(b / "Contents/Resources/data/a.txt", "resourcE"); },
       "file_modified"},
      {"file added", [](const fs::path& b) { write_file(b / "Contents/extra", "x"); },
       "file_unsealed"},
      {"file removed", [](const fs::path& b) { fs::remove(b / "Contents/MacOS/helper"); },
       "file_missing"},
      {"link retargeted",
       [](const fs::path& b) {
         fs::remove(b / "Contents/Resources/link");
         fs::create_symlink("/etc/passwd", b / "Contents/Resources/link");
       },
       "file_modified"},
      {"file swapped for a link",
       [](const fs::path& b) {
         fs::remove(b / "Contents/MacOS/helper");
         fs::create_symlink("demo", b / "Contents/MacOS/helper");
       },
       "file_modified"},
      {"seal removed", [](const fs::path& b) { fs::remove(b / std::string(SEAL_PATH)); },
       "seal_missing"},
      {"bundle id edited",
       [](const fs::path& b) {
         std::string text = read_file(b / std::string(SEAL_PATH));
         text.replace(text.find("cn.example.demo"), 15, "cn.example.evil");
         write_file(b / std::string(SEAL_PATH), text);
       },
       "signature_invalid"},
      {"team id edited",
       [](const fs::path& b) {
         std::string text = read_file(b / std::string(SEAL_PATH));
         text.replace(text.find("AB12CD34EF"), 10, "ZZ12CD34EF");
         write_file(b / std::string(SEAL_PATH), text);
       },
       "certificate_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle_);
    SetUp();
    ASSERT_TRUE(seal_bundle(bundle_.string(), request(), team_.seed.view()));
    c.change(bundle_);
    auto verified = verify_bundle(bundle_.string(), anchor_.public_key);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().code, c.code) << verified.error().detail;
  }
}

TEST_F(SealTest, TeamKeyNotCertifiedByTheAnchorIsRefused) {
  KeyPair other_anchor = *generate_key_pair();
  auto req = request();
  req.team_certificate = *certify_team(other_anchor.seed.view(), req.team_id, team_.public_key);
  ASSERT_TRUE(seal_bundle(bundle_.string(), req, team_.seed.view()));
  EXPECT_EQ(verify_bundle(bundle_.string(), anchor_.public_key).error().code,
            "certificate_invalid");
  // A seal signed by a key other than the certified one.
  KeyPair intruder = *generate_key_pair();
  ASSERT_TRUE(seal_bundle(bundle_.string(), request(), intruder.seed.view()));
  EXPECT_EQ(verify_bundle(bundle_.string(), anchor_.public_key).error().code, "signature_invalid");
}

// Each sealing run writes a temporary of its own: runs at the same time all succeed and leave
// one whole seal, and a file another writer has in the seal directory is not taken over.
TEST_F(SealTest, SealingRunsAtOnceNeverShareATemporary) {
  const fs::path seal_dir = bundle_ / std::string(SEAL_DIRECTORY);
  const fs::path foreign = bundle_ / (std::string(SEAL_PATH) + ".tmp");
  write_file(foreign, "another writer's half-written seal");
  KeyPair other = *generate_key_pair();
  std::atomic<int> failures{0};
  auto run = [&](const KeyPair& key) {
    for (int i = 0; i < 20; ++i) {
      if (!seal_bundle(bundle_.string(), request(), key.seed.view())) {
        ++failures;
      }
    }
  };
  std::thread a(run, std::cref(team_));
  std::thread b(run, std::cref(other));
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(read_file(foreign), "another writer's half-written seal");
  EXPECT_TRUE(parse_seal(read_file(bundle_ / std::string(SEAL_PATH))));
  for (const auto& entry : fs::directory_iterator(seal_dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "seal.json" || entry.path() == foreign) << name;
  }
}

TEST_F(SealTest, MainExecutableMustBeSealed) {
  auto req = request();
  req.main_executable = "MacOS/absent";
  EXPECT_EQ(seal_bundle(bundle_.string(), req, team_.seed.view()).error().code, "file_missing");
}

TEST(SealParse, MalformedSealsAreRefused) {
  const std::string fixture = [] {
    std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/codesign_seal/valid.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  ASSERT_TRUE(parse_seal(fixture)) << parse_seal(fixture).error().detail;
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = fixture;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"empty", "", "seal_invalid"},
      {"not an object", "[]", "seal_invalid"},
      {"truncated", fixture.substr(0, fixture.size() / 2), "seal_invalid"},
      {"version 2", replaced("\"version\": 1", "\"version\": 2"), "seal_invalid"},
      {"short team key", replaced("\"teamKey\": \"", "\"teamKey\": \"00"), "seal_invalid"},
      {"parent path", replaced("\"Resources/a.txt\"", "\"../a.txt\""), "seal_invalid"},
      {"absolute path", replaced("\"Resources/a.txt\"", "\"/a.txt\""), "seal_invalid"},
      {"empty component", replaced("\"Resources/a.txt\"", "\"Resources//a.txt\""), "seal_invalid"},
      {"unsorted", replaced("\"Resources/a.txt\"", "\"AAA\""), "seal_invalid"},
      {"unknown kind", replaced("\"kind\": \"link\"", "\"kind\": \"pipe\""), "seal_invalid"},
      {"extra field", replaced("\"version\": 1", "\"version\": 1, \"x\": 0"), "seal_invalid"},
      {"duplicate key", replaced("\"version\": 1", "\"version\": 1, \"version\": 1"),
       "seal_invalid"},
      {"too large", std::string(MAX_SEAL_BYTES + 1, ' '), "seal_too_large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_seal(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code, c.code);
  }
}

TEST(Requirement, CompilesTheLanguageAndNothingElse) {
  auto r = compile_requirement(
      "anchor apple generic and identifier \"cn.example.demo\" and "
      "certificate leaf[subject.OU] = \"AB12CD34EF\"");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->anchored);
  EXPECT_TRUE(r->satisfied_by({"cn.example.demo", "AB12CD34EF", "", ""}));
  EXPECT_FALSE(r->satisfied_by({"cn.example.demo", "ZZ12CD34EF", "", ""}));
  EXPECT_FALSE(r->satisfied_by({"helper", "AB12CD34EF", "", ""}));
  EXPECT_EQ(compile_requirement(r->text())->text(), r->text());

  for (const char* bad : {"", "anchor apple", "identifier cn.example", "identifier \"\"",
                          "identifier \"a\" and identifier \"b\"", "identifier \"a\"and x",
                          "identifier \"a\\\"b\"", "anchor apple generic or identifier \"a\""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(compile_requirement(bad).error().code, "requirement_invalid");
  }
}

// A sealed copy of a real program, run and checked through /proc.
class RunningCodeTest : public SealTest {
 protected:
  void SetUp() override {
    SealTest::SetUp();
    fs::copy_file("/bin/sleep", bundle_ / "Contents/MacOS/demo",
                  fs::copy_options::overwrite_existing);
    fs::copy_file("/bin/sleep", bundle_ / "Contents/MacOS/helper",
                  fs::copy_options::overwrite_existing);
    ASSERT_TRUE(seal_bundle(bundle_.string(), request(), team_.seed.view()));
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    SealTest::TearDown();
  }
  pid_t start(const fs::path& exe) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    children_.push_back(pid);
    // The exec is done once /proc shows the new image.
    for (int i = 0; i < 20000; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe) {
        return pid;
      }
      ::usleep(1000);
    }
    ADD_FAILURE() << "child did not exec";
    return pid;
  }
  std::vector<pid_t> children_;
};

TEST_F(RunningCodeTest, IdentifiesMainAndHelperExecutables) {
  auto main_id = running_code_identity(start(bundle_ / "Contents/MacOS/demo"), anchor_.public_key);
  ASSERT_TRUE(main_id) << main_id.error().code << " " << main_id.error().detail;
  EXPECT_EQ(main_id->identifier, "cn.example.demo");
  EXPECT_EQ(main_id->team_id, "AB12CD34EF");
  auto helper_id =
      running_code_identity(start(bundle_ / "Contents/MacOS/helper"), anchor_.public_key);
  ASSERT_TRUE(helper_id);
  EXPECT_EQ(helper_id->identifier, "helper");

  auto requirement = compile_requirement("anchor apple generic and identifier \"cn.example.demo\"");
  EXPECT_TRUE(check_running_code(children_[0], *requirement, anchor_.public_key));
  EXPECT_EQ(check_running_code(children_[1], *requirement, anchor_.public_key).error().code,
            "requirement_unsatisfied");
  EXPECT_TRUE(check_bundle(bundle_.string(), *requirement, anchor_.public_key));
}

TEST_F(RunningCodeTest, RefusesAProcessWhoseExecutableWasReplaced) {
  pid_t pid = start(bundle_ / "Contents/MacOS/demo");
  // Another file takes the path and the bundle is resealed over it: the running image is no
  // longer what the seal describes.
  fs::copy_file("/bin/sleep", root_ / "other");
  write_file(root_ / "other", read_file("/bin/sleep") + "x");
  fs::rename(root_ / "other", bundle_ / "Contents/MacOS/demo");
  ASSERT_TRUE(seal_bundle(bundle_.string(), request(), team_.seed.view()));
  auto identity = running_code_identity(pid, anchor_.public_key);
  ASSERT_FALSE(identity);
  EXPECT_TRUE(identity.error().code == "file_modified" || identity.error().code == "not_in_bundle")
      << identity.error().code;
}

TEST(RunningCode, ProcessOutsideABundleIsRefused) {
  auto anchor = *generate_key_pair();
  EXPECT_EQ(running_code_identity(::getpid(), anchor.public_key).error().code, "not_in_bundle");
  EXPECT_EQ(running_code_identity(0x7ffffff0, anchor.public_key).error().code, "io_error");
}

}  // namespace
}  // namespace mac::codesign
