#include "src/control/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "platform/base/json.hpp"
#include "src/control/time.hpp"
#include "tests/src/control/temp_home.hpp"

namespace quillmere::control {
namespace {

namespace fs = std::filesystem;
using testing_support::TempHome;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

TEST(ControlTime, FormatsUtcSeconds) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {-5, "1970-01-01T00:00:00Z"},         {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},  {1709251199, "2024-02-29T23:59:59Z"},
      {1709251200, "2024-03-01T00:00:00Z"}, {4102444800, "2100-01-01T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is not a leap year
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timestamp_at(c.seconds), c.text) << c.seconds;
  }
  EXPECT_TRUE(std::regex_match(timestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST(ControlTime, RecordingFailureKeepsOnlyKnownCodes) {
  const base::Json kept = recording_failure("7", "ui_not_ready");
  EXPECT_EQ(kept["code"], "ui_not_ready");
  EXPECT_EQ(kept["recordingId"], "7");
  EXPECT_TRUE(kept["failedAt"].is_string());
  EXPECT_EQ(recording_failure(nullptr, "already_recording")["code"], "internal_error");
  EXPECT_TRUE(recording_failure(nullptr, "timeout")["recordingId"].is_null());
}

TEST(ControlFiles, RootsFollowHomeOrPasswordEntry) {
  TempHome home;
  auto roots = Roots::system();
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->state, home.path() / ".config/quillmere/ui-control");
  ::setenv("HOME", "", 1);
  auto fallback = Roots::system();
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->state, home.path() / ".config/quillmere/ui-control");
  ::unsetenv("HOME");
  EXPECT_TRUE(Roots::system());
}

TEST(ControlFiles, WalkCreatesSecuresAndRefusesLinks) {
  TempHome home;
  const fs::path a = home.path() / "a";
  const fs::path b = a / "b";
  ASSERT_TRUE(walk_dir(b, {b}, true));
  EXPECT_EQ(mode_of(b), 0700u);
  ::chmod(b.c_str(), 0755);
  ASSERT_TRUE(walk_dir(b, {b}, false));
  EXPECT_EQ(mode_of(b), 0700u);

  fs::create_directory_symlink(a, home.path() / "link");
  auto linked = walk_dir(home.path() / "link" / "b", {}, false);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, IoError::Kind::system);

  for (const char* bad : {"relative/x", "/tmp/../etc", "/tmp/./x"}) {
    auto r = walk_dir(bad, {}, false);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, IoError::Kind::rule) << bad;
  }
  EXPECT_FALSE(walk_dir(home.path() / "missing", {}, false));
}

TEST(ControlFiles, ForeignOwnersAreRefused) {
  TempHome home;
  const fs::path dir = home.path() / "theirs";
  const fs::path file = home.path() / "their.json";
  fs::create_directory(dir);
  write_file(file, "keep");
  const uid_t other = ::geteuid() == 0 ? 65534 : 0;
  if (::chown(dir.c_str(), other, other) != 0 || ::chown(file.c_str(), other, other) != 0) {
    GTEST_SKIP() << "cannot give files to another user";
  }
  auto walked = walk_dir(dir, {dir}, false);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().kind, IoError::Kind::rule);
  EXPECT_TRUE(walk_dir(dir, {}, false));  // unsecured directories only need to be directories
  auto home_dir = walk_dir(home.path(), {}, false);
  ASSERT_TRUE(home_dir);
  EXPECT_FALSE(atomic_write(home_dir->get(), file, base::as_bytes("x")));
  EXPECT_EQ(read_all(file), "keep");
  EXPECT_FALSE(remove_owned(file, false));
}

TEST(ControlFiles, AtomicWriteReplacesOnlyOwnRegularFiles) {
  TempHome home;
  auto dir = walk_dir(home.path(), {}, false);
  ASSERT_TRUE(dir);
  const fs::path target = home.path() / "f.json";
  ASSERT_TRUE(atomic_write(dir->get(), target, base::as_bytes("one")));
  ASSERT_TRUE(atomic_write(dir->get(), target, base::as_bytes("two")));
  EXPECT_EQ(read_all(target), "two");
  EXPECT_EQ(mode_of(target), 0600u);

  write_file(home.path() / "real", "keep");
  fs::create_symlink(home.path() / "real", home.path() / "sym");
  fs::create_directory(home.path() / "sub");
  for (const char* name : {"sym", "sub"}) {
    auto r = atomic_write(dir->get(), home.path() / name, base::as_bytes("x"));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, IoError::Kind::rule);
  }
  EXPECT_EQ(read_all(home.path() / "real"), "keep");
  EXPECT_FALSE(atomic_write(dir->get(), home.path() / "..", base::as_bytes("x")));
  for (const auto& entry : fs::directory_iterator(home.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST(ControlFiles, RemoveOwnedChecksKind) {
  TempHome home;
  const fs::path file = home.path() / "file";
  write_file(file, "x");
  EXPECT_EQ(remove_owned(file, true).error().kind, IoError::Kind::rule);
  EXPECT_TRUE(remove_owned(file, false));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(remove_owned(file, false));  // already gone
  fs::create_directory(home.path() / "d");
  EXPECT_FALSE(remove_owned(home.path() / "d", false));
}

TEST(ControlFiles, TokensAreFreshLowerHex) {
  const std::string a = token();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(a, token());
}

TEST(ControlFiles, SocketPathFallsBackPastNinetyFiveBytes) {
  Roots roots;
  roots.temp = fs::temp_directory_path();
  const std::string name = "ctl-1.sock";
  // "/x..x/" + name is exactly 95 or 96 bytes.
  roots.state = "/" + std::string(95 - 2 - name.size(), 'x');
  auto at95 = roots.socket(1, false);
  ASSERT_TRUE(at95);
  EXPECT_EQ(at95->native().size(), 95u);
  EXPECT_EQ(at95->parent_path(), roots.state);

  TempHome home;
  roots.temp = home.path();
  roots.state = "/" + std::string(95 - 1 - name.size(), 'x');
  auto at96 = roots.socket(1, true);
  ASSERT_TRUE(at96);
  const fs::path fallback = home.path() / ("qlm-ui-" + std::to_string(::geteuid()));
  EXPECT_EQ(*at96, fallback / name);
  EXPECT_EQ(mode_of(fallback), 0700u);
}

TEST(ControlFiles, LockIsExclusiveAndRemovedOnRelease) {
  TempHome home;
  ASSERT_TRUE(walk_dir(home.path() / "s", {}, true));
  auto first = Lock::acquire(home.path() / "s", 42);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->current());
  auto second = Lock::acquire(home.path() / "s", 42);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (IoError{IoError::Kind::system, EWOULDBLOCK}));
  const fs::path path = first->path();
  { Lock moved = std::move(*first); }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(Lock::acquire(home.path() / "s", 42));
}

TEST(ControlFiles, InstancePublishesAndCleansUp) {
  TempHome home;
  auto roots = Roots::system();
  ASSERT_TRUE(roots);
  ASSERT_TRUE(walk_dir(roots->state, {}, true));
  ::chmod(roots->state.c_str(), 0755);
  const std::string given(64, 'a');
  fs::path meta;
  {
    auto instance = Instance::create(*roots, {"com.example", "1.2", given});
    ASSERT_TRUE(instance);
    EXPECT_EQ(mode_of(roots->state), 0700u);
    EXPECT_EQ(instance->token, given);
    meta = instance->meta_path;
    ASSERT_TRUE(instance->publish(given));
    ASSERT_TRUE(instance->publish(std::string(64, 'b')));
    const base::Json doc = base::Json::parse(read_all(meta));
    EXPECT_EQ(doc["token"], std::string(64, 'b'));
    EXPECT_EQ(doc["bundleId"], "com.example");
    EXPECT_EQ(doc["pid"], ::getpid());
    EXPECT_EQ(read_all(meta).rfind("{\"appVersion\":\"1.2\",\"bundleId\"", 0), 0u);
    EXPECT_EQ(mode_of(meta), 0600u);
    // A second instance in the same process is refused by the lock.
    EXPECT_FALSE(Instance::create(*roots, {"com.example", "1.2", {}}));
    EXPECT_TRUE(fs::exists(meta));
  }
  EXPECT_FALSE(fs::exists(meta));
  EXPECT_TRUE(fs::is_empty(roots->state));
}

TEST(ControlFiles, InstanceSweepsOnlyStaleWellNamedInstances) {
  TempHome home;
  auto roots = Roots::system();
  ASSERT_TRUE(roots);
  ASSERT_TRUE(walk_dir(roots->state, {roots->state}, true));
  const fs::path s = roots->state;
  for (const char* name : {"instance-123.json", "instance-0123.json", "instance-+123.json",
                           "instance-0.json", "instance-123.lock"}) {
    write_file(s / name, "{}");
  }
  {
    // A live holder's lock keeps its instance alive.
    auto live = Lock::acquire(s, 77);
    ASSERT_TRUE(live);
    write_file(s / "instance-77.json", "{}");
    auto instance = Instance::create(*roots, {"b", "v", {}});
    ASSERT_TRUE(instance);
    EXPECT_FALSE(fs::exists(s / "instance-123.json"));
    EXPECT_FALSE(fs::exists(s / "instance-123.lock"));
    EXPECT_TRUE(fs::exists(s / "instance-77.json"));
    for (const char* kept : {"instance-0123.json", "instance-+123.json", "instance-0.json"}) {
      EXPECT_TRUE(fs::exists(s / kept)) << kept;
    }
  }
}

TEST(ControlFiles, InstanceRefusesWrongLeftoverAtSocketPath) {
  TempHome home;
  auto roots = Roots::system();
  ASSERT_TRUE(roots);
  auto sock = roots->socket(static_cast<std::uint32_t>(::getpid()), true);
  ASSERT_TRUE(walk_dir(roots->state, {}, true));
  write_file(*sock, "not a socket");
  auto r = Instance::create(*roots, {"b", "v", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::rule);
  EXPECT_FALSE(fs::exists(roots->state / ("instance-" + std::to_string(::getpid()) + ".lock")));

  // A leftover socket of our own pid is removed.
  fs::remove(*sock);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock->c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(Instance::create(*roots, {"b", "v", {}}));
}

TEST(ControlFiles, SymlinkedConfigBreaksEveryStateOperation) {
  TempHome home;
  fs::create_directory(home.path() / "elsewhere");
  fs::create_directory_symlink(home.path() / "elsewhere", home.path() / ".config");
  auto roots = Roots::system();
  ASSERT_TRUE(roots);
  EXPECT_FALSE(Instance::create(*roots, {"b", "v", {}}));
  EXPECT_FALSE(RecordingOutput::prepare(*roots, std::nullopt));
  EXPECT_FALSE(walk_dir(roots->state, {roots->state}, true));
}

TEST(ControlFiles, ScreenshotDirectoryIsSecuredAndSaved) {
  TempHome home;
  const fs::path data = home.path() / "data";
  const fs::path target = data / "ui-control/shots/shot-1.png";
  auto out = prepare_shot_dir(target, data);
  ASSERT_TRUE(out);
  EXPECT_EQ(mode_of(data / "ui-control"), 0700u);
  auto saved = save_shot(std::move(*out), base::as_bytes("png"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->sha256, "8f8cbb7dcf46e0bc7d53265749a6c17d116093a6ba95e442764060c76fd4a86c");
  EXPECT_EQ(read_all(target), "png");

  fs::create_directory(home.path() / "ro");
  ::chmod((home.path() / "ro").c_str(), 0500);
  if (::geteuid() != 0) {
    auto refused = prepare_shot_dir(home.path() / "ro/x.png", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "invalid_params");
  }
  EXPECT_FALSE(prepare_shot_dir("relative.png", std::nullopt));
}

TEST(ControlFiles, RecordingIsPublishedOnlyWhenIntact) {
  TempHome home;
  auto roots = Roots::system();
  ASSERT_TRUE(roots);
  std::atomic<bool> expired{false};
  fs::path final_path;
  {
    auto out = RecordingOutput::prepare(*roots, std::nullopt);
    ASSERT_TRUE(out);
    EXPECT_TRUE(std::regex_match(out->final_path().filename().string(),
                                 std::regex(R"(rec-\d{8}-\d{6}-[0-9a-f]{16}\.mp4)")));
    EXPECT_EQ(mode_of(roots->recordings()), 0700u);
    EXPECT_FALSE(out->publish(expired));  // nothing pinned
    write_file(out->temp_path(), "movie");
    ASSERT_TRUE(out->pin());
    auto published = out->publish(expired);
    ASSERT_TRUE(published);
    EXPECT_EQ(published->bytes, 5u);
    final_path = out->final_path();
  }
  EXPECT_EQ(read_all(final_path), "movie");

  // Each case writes the temporary file, pins it, then spoils it before publishing.
  struct Case {
    const char* name;
    const char* content;
    std::function<void(RecordingOutput&)> spoil;
    IoError::Kind kind;
  } cases[] = {
      {"empty", "", [](RecordingOutput&) {}, IoError::Kind::rule},
      {"hard link", "m",
       [&](RecordingOutput& o) { fs::create_hard_link(o.temp_path(), home.path() / "extra"); },
       IoError::Kind::rule},
      {"replaced", "m",
       [&](RecordingOutput& o) {
         fs::remove(o.temp_path());
         write_file(o.temp_path(), "other");
       },
       IoError::Kind::rule},
      {"expired", "m", [&](RecordingOutput&) { expired = true; }, IoError::Kind::timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expired = false;
    const fs::path target = roots->recordings() / (std::string(c.name) + ".mp4");
    auto out = RecordingOutput::prepare(*roots, target);
    ASSERT_TRUE(out);
    write_file(out->temp_path(), c.content);
    ASSERT_TRUE(out->pin());
    c.spoil(*out);
    auto r = out->publish(expired);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_FALSE(fs::exists(target));
  }
}

}  // namespace
}  // namespace quillmere::control
