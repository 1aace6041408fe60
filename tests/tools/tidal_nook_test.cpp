// tidal-nook run for real: a sealed test bundle with a Python home whose daemon module is the
// script of each test, started by the bundle's launcher through a pipe.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/mac/codesign/requirement.hpp"
#include "platform/mac/keychain/file_keychain.hpp"
#include "tests/support/logind_mock.hpp"
#include "tests/tools/bundle_fixture.hpp"

namespace quillmere::tools::testing {
namespace {

namespace fs = std::filesystem;
namespace kc = mac::keychain;
using testing_support::holds_delay_lock;

const std::string REFUSAL = "潮汐小筑只能由已验证签名的同包应用通过管道启动。\n";
const std::string SERVICE = "cn.quillmere.slate.tidal-nook";

std::map<std::string, std::string> python_env(std::map<std::string, std::string> env = {}) {
  env.emplace("LSAN_OPTIONS", "suppressions=" + std::string(QM_TEST_DATA_DIR) +
                                  "/tidal_nook/lsan.supp:print_suppressions=0");
  return env;
}

RunResult run_script(const std::string& script, std::map<std::string, std::string> env = {},
                     const std::function<void(TestBundle&)>& prepare = nullptr) {
  TestBundle bundle({.python_home = true, .daemon_script = script});
  if (!bundle.ok()) {
    return {-1, "", bundle.error()};
  }
  if (prepare) {
    prepare(bundle);
  }
  return bundle.launch({"tidal-nook"}, "", python_env(std::move(env)));
}

kc::Access tidal_nook_access(const TestBundle& bundle) {
  auto requirement = mac::codesign::designated_requirement(
      {"tidal-nook", QM_TOOLS_TEAM_ID, bundle.bundle().string(), ""});
  kc::Access access = kc::Access::create("quillmere", {{requirement.binary()}});
  access.entries_for(kc::AUTHORIZATION_DECRYPT).front()->prompt_selector = 0xA1;
  return access;
}

TEST(TidalNook, KeychainModuleRoundTripsAndReportsFailures) {
  const std::string script = R"(import _tidal_nook_keychain as kc
kc.write("alpha", "héllo wörld")
print(repr(kc.read("alpha")))
kc.write("alpha", "second")
print(repr(kc.read("alpha")), repr(kc.read("never")))
kc.delete("alpha")
kc.delete("alpha")
print(repr(kc.read("alpha")))
for bad in [("a\0b",), (5,), ()]:
    try:
        kc.read(*bad)
    except (ValueError, TypeError) as e:
        print(type(e).__name__)
for op in [lambda: kc.read("foreign"), lambda: kc.write("foreign", "x")]:
    try:
        op()
    except OSError as e:
        print(e)
try:
    kc.read("badutf8")
except UnicodeDecodeError:
    print("UnicodeDecodeError")
raise SystemExit(7)
)";
  RunResult r = run_script(script, {}, [](TestBundle& b) {
    auto keychain = kc::Keychain::open((b.keychain_dir() / "login.keychain-db").string());
    ASSERT_TRUE(keychain);
    ASSERT_EQ(keychain->create_generic_password(SERVICE, "foreign", base::as_bytes("x"),
                                                kc::Access{"quillmere", {}}),
              kc::STATUS_SUCCESS);
    const base::Bytes bad = {0xff, 0x41};
    ASSERT_EQ(keychain->create_generic_password(SERVICE, "badutf8", bad, tidal_nook_access(b)),
              kc::STATUS_SUCCESS);
  });
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.out,
            "'héllo wörld'\n'second' None\nNone\nValueError\nTypeError\nTypeError\n"
            "macOS 钥匙串读取失败 (-25293 authorization failed)\n"
            "macOS 钥匙串写入失败 (-25293 authorization failed)\n"
            "UnicodeDecodeError\n");
}

TEST(TidalNook, KeychainThatCannotBeOpenedFailsTheImport) {
  RunResult r = run_script(R"(try:
    import _tidal_nook_keychain
except OSError as e:
    print(e)
)",
                           {{"QUILLMERE_KEYCHAIN_DIR", "/nonexistent/keychains"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "macOS 钥匙串设置非交互访问失败 (-25294 no such keychain)\n");
}

TEST(TidalNook, RefusesCallersOtherThanItsApplication) {
  TestBundle bundle({.python_home = true, .daemon_script = "print('ran')\n"});
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  RunResult with_argument = bundle.launch({"tidal-nook", "-c"}, "", python_env());
  EXPECT_EQ(with_argument.status, 1);
  EXPECT_EQ(with_argument.err, REFUSAL);
  const std::string program = (bundle.macos() / "tidal-nook").string();
  RunResult from_shell = run_process({"/bin/sh", "-c", "echo | '" + program + "'"});
  EXPECT_EQ(from_shell.status, 1);
  EXPECT_EQ(from_shell.err, REFUSAL);
  EXPECT_EQ(from_shell.out, "");
  // A failing daemon passes its status and traceback through.
  TestBundle failing({.python_home = true, .daemon_script = "raise KeyError('x')\n"});
  ASSERT_TRUE(failing.ok());
  RunResult raised = failing.launch({"tidal-nook"}, "", python_env());
  EXPECT_EQ(raised.status, 1);
  EXPECT_NE(raised.err.find("KeyError: 'x'"), std::string::npos) << raised.err;
}

TEST(TidalNook, PowerStateComesFromTheFakeTree) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"no power information", {}, "True False\n"},
      {"on battery, lid closed",
       {{"sys/class/power_supply/BAT0/type", "Battery"},
        {"sys/class/power_supply/AC/type", "Mains"},
        {"sys/class/power_supply/AC/online", "0"},
        {"proc/acpi/button/lid/LID0/state", "state:      closed"}},
       "False True\n"},
      {"on mains",
       {{"sys/class/power_supply/BAT0/type", "Battery"},
        {"sys/class/power_supply/AC/type", "Mains"},
        {"sys/class/power_supply/AC/online", "1"}},
       "True False\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r =
        run_script("import _tidal_nook_power as p\nprint(p.is_on_ac(), p.is_clamshell_closed())\n",
                   {}, [&](TestBundle& b) {
                     fs::create_directories(b.root() / "power");
                     for (const auto& [path, text] : c.files) {
                       fs::create_directories((b.root() / "power" / path).parent_path());
                       std::ofstream(b.root() / "power" / path) << text << "\n";
                     }
                     ::setenv("QUILLMERE_POWER_ROOT", (b.root() / "power").c_str(), 1);
                   });
    ::unsetenv("QUILLMERE_POWER_ROOT");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(TidalNook, PowerModuleArgumentsAndAssertion) {
  testing_support::LogindMock logind;
  ASSERT_TRUE(logind.started());
  RunResult r = run_script(R"(import _tidal_nook_power as p
print(p.set_prevent_sleep(True, "first"), p.set_prevent_sleep(active=1, reason="second"),
      p.set_prevent_sleep([]), p.set_prevent_sleep(False, None))
p.start_monitor()
for kwargs in [{"on_did_wake": 5}, {"on_will_sleep": "x"}, {"on_power_source_change": 1.0}]:
    try:
        p.start_monitor(print, **kwargs) if "on_will_sleep" not in kwargs else p.start_monitor(**kwargs)
    except TypeError as e:
        print(e)
try:
    p.set_prevent_sleep(True, 5)
except TypeError:
    print("TypeError")
print(p.stop_monitor())
)");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "True True True True\n"
            "on_did_wake must be callable or None\n"
            "on_will_sleep must be callable or None\n"
            "on_power_source_change must be callable or None\n"
            "TypeError\nNone\n");
}

TEST(TidalNook, MonitorCallsPythonOnTheMonitorThread) {
  testing_support::LogindMock logind;
  ASSERT_TRUE(logind.started());
  // The wake callback plugs in mains power, which the monitor's power-source watch then reports.
  const std::string script = R"(import os, threading, _tidal_nook_power as p
seen = []
done = threading.Event()
def will(lid):
    seen.append(("will", lid, threading.current_thread() is threading.main_thread()))
    try:
        p.start_monitor()
    except RuntimeError as e:
        seen.append(str(e))
def wake():
    seen.append("wake")
    supply = os.path.join(os.environ["QUILLMERE_POWER_ROOT"], "sys/class/power_supply/AC")
    os.makedirs(supply)
    for name, text in (("type", "Mains"), ("online", "1")):
        with open(os.path.join(supply, name), "w") as f:
            f.write(text + "\n")
    raise RuntimeError("boom")
def source(ac):
    seen.append(("source", ac))
    done.set()
p.start_monitor(will, on_did_wake=wake, on_power_source_change=source)
print(done.wait(20))
p.stop_monitor()
print(seen)
)";
  // logind's side: a sleep once the monitor holds its delay lock, a wake once the sleep may go.
  std::thread system([&] {
    if (holds_delay_lock(logind.inhibitors_once(holds_delay_lock)) && logind.sleep()) {
      logind.inhibitors_once([](const auto& l) { return !holds_delay_lock(l); });
      logind.wake();
    }
  });
  RunResult r = run_script(script, {}, [&](TestBundle& b) {
    fs::create_directories(b.root() / "sys/class/power_supply/BAT0");
    std::ofstream(b.root() / "sys/class/power_supply/BAT0/type") << "Battery\n";
    ::setenv("QUILLMERE_POWER_ROOT", b.root().c_str(), 1);
  });
  ::unsetenv("QUILLMERE_POWER_ROOT");
  system.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "True\n[('will', False, False), 'start_monitor cannot be called from a power "
            "callback', 'wake', ('source', True)]\n");
  EXPECT_NE(r.err.find("RuntimeError: boom"), std::string::npos) << r.err;
}

TEST(TidalNook, MonitorThatCannotRegisterRaises) {
  RunResult r =
      run_script(R"(import _tidal_nook_power as p
try:
    p.start_monitor(print)
except OSError as e:
    print(e)
)",
                 {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "macOS 电源监听启动失败\n");
}

}  // namespace
}  // namespace quillmere::tools::testing
