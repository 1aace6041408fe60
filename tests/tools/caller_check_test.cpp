// The caller check, run for real: a sealed bundle whose launcher starts slate-coffer through a
// pipe. slate-coffer deletes an absent item (status 0) only when the check passes and refuses
// silently with status 1 otherwise.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/tools/bundle_fixture.hpp"

namespace quillmere::tools::testing {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* name;
  BundleOptions options;
  std::function<void(TestBundle&)> change;  // after sealing
  std::vector<std::string> args;
  std::string launcher = "launcher";
  int status;
};

TEST(CallerCheck, AcceptsOnlyTheSealedMainExecutableOfTheSameBundle) {
  auto copy_and_reseal = [](const char* from, const char* to) {
    return [from, to](TestBundle& b) {
      fs::create_directories((b.macos() / to).parent_path());
      fs::copy_file(b.macos() / from, b.macos() / to);
      ASSERT_TRUE(b.reseal()) << b.error();
    };
  };
  const std::vector<Case> cases = {
      {"sealed parent through a pipe", {}, nullptr, {"slate-coffer", "delete"}, "launcher", 0},
      {"standard input is a file",
       {},
       nullptr,
       {"--stdin-file", "/dev/null", "slate-coffer", "delete"},
       "launcher",
       1},
      {"bundle not sealed", {.seal = false}, nullptr, {"slate-coffer", "delete"}, "launcher", 1},
      {"sealed by another team",
       {.team_id = "OTHERTEAM9"},
       nullptr,
       {"slate-coffer", "delete"},
       "launcher",
       1},
      {"another application's bundle id",
       {.bundle_id = "cn.example.other"},
       nullptr,
       {"slate-coffer", "delete"},
       "launcher",
       1},
      {"resource modified after sealing",
       {},
       [](TestBundle& b) { std::ofstream(b.contents() / "Info.plist", std::ios::app) << " "; },
       {"slate-coffer", "delete"},
       "launcher",
       1},
      {"file added after sealing",
       {},
       [](TestBundle& b) { std::ofstream(b.contents() / "extra") << "x"; },
       {"slate-coffer", "delete"},
       "launcher",
       1},
      {"parent is not the main executable",
       {},
       copy_and_reseal("launcher", "launcher2"),
       {"slate-coffer", "delete"},
       "launcher2",
       1},
      {"program copied under another name",
       {},
       copy_and_reseal("slate-coffer", "vault"),
       {"vault", "delete"},
       "launcher",
       1},
      {"program in a folder below MacOS",
       {},
       copy_and_reseal("slate-coffer", "sub/slate-coffer"),
       {"sub/slate-coffer", "delete"},
       "launcher",
       1},
      {"no arguments", {}, nullptr, {"slate-coffer"}, "launcher", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBundle bundle(c.options);
    if (!c.options.seal) {
      ASSERT_FALSE(bundle.root().empty());
    } else {
      ASSERT_TRUE(bundle.ok()) << bundle.error();
    }
    if (c.change) {
      c.change(bundle);
    }
    RunResult run = bundle.launch(c.args, "", {}, c.launcher);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, "");
  }
}

TEST(CallerCheck, RefusesAProgramWhoseParentHasGone) {
  TestBundle bundle;
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  // The launcher exits before the program starts; the program is re-parented to the test.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  RunResult run = bundle.launch({"--orphan", "slate-coffer", "delete"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  int status = -1;
  pid_t orphan = ::waitpid(-1, &status, 0);
  ASSERT_GT(orphan, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(CallerCheck, RefusesAStartFromAShell) {
  TestBundle bundle;
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  const std::string program = (bundle.macos() / "slate-coffer").string();
  RunResult run = run_process({"/bin/sh", "-c", "echo | '" + program + "' delete; echo $?"}, "",
                              {{"QUILLMERE_KEYCHAIN_DIR", bundle.keychain_dir().string()}});
  EXPECT_EQ(run.out, "1\n");
  EXPECT_EQ(run.err, "");
}

TEST(CallerCheck, ComponentParentIsTheApplicationOfABundle) {
  TestBundle bundle;
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  const fs::path root = bundle.root() / "component";
  fs::create_directories(root / "bin");
  fs::copy_file(QM_COMPONENT_PROBE_PATH, root / "bin/local-privacy");
  RunResult run = bundle.launch({"../../../component/bin/local-privacy"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, root.string() + "\n");

  // A launcher outside any ".app/Contents/MacOS" is refused, sealed or not.
  fs::copy_file(bundle.macos() / "launcher", root / "bin/launcher");
  run = run_process({(root / "bin/launcher").string(), "local-privacy"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // So is a program under another name.
  fs::copy_file(root / "bin/local-privacy", root / "bin/other");
  run = bundle.launch({"../../../component/bin/other"});
  EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace quillmere::tools::testing
