#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/atomic_replace.hpp"
#include "platform/base/fd_io.hpp"
#include "platform/base/no_follow.hpp"
#include "platform/base/owned_fd.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;
using Call = FsError::Call;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qm-fs-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

OwnedFd open_dir(const fs::path& dir) {
  return OwnedFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(OwnedFd, ClosesOnceAndMovesOwnership) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    OwnedFd a(raw);
    OwnedFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    OwnedFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
  OwnedFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int released = kept.release();
  kept.reset();
  EXPECT_TRUE(is_open(released));
  ::close(released);
}

// Two writers replace one target over and over: every replace succeeds, the target always
// holds one writer's whole text, and no temporary is left. A fixed temporary name fails here:
// one writer renames the other's half-written file away.
TEST(AtomicReplace, WritersOfOneTargetNeverCollide) {
  TempDir tmp;
  OwnedFd dir = open_dir(tmp.path());
  const std::string a(200000, 'a');
  const std::string b(200000, 'b');
  std::atomic<int> failures{0};
  std::atomic<bool> mixed{false};
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < 50; ++i) {
      if (!atomic_replace(dir.get(), "state.json", as_bytes(text), {})) {
        ++failures;
      }
      const std::string now = read_text(tmp.path() / "state.json");
      if (now != a && now != b) {
        mixed = true;
      }
    }
  };
  std::thread first(writer, std::cref(a));
  std::thread second(writer, std::cref(b));
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(mixed.load());
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicReplace, TemporaryNamesAreHiddenDistinctAndBounded) {
  const std::string one = temp_name("seal.json");
  EXPECT_NE(one, temp_name("seal.json"));
  EXPECT_TRUE(one.starts_with(".seal.json.")) << one;
  EXPECT_TRUE(one.ends_with(".tmp")) << one;
  EXPECT_TRUE(temp_name("rec.mp4", ".tmp.mp4").ends_with(".tmp.mp4"));
  EXPECT_LE(temp_name(std::string(255, 'x')).size(), 255u);
}

TEST(AtomicReplace, ModeIsExactWhenAskedWhateverTheUmask) {
  TempDir tmp;
  OwnedFd dir = open_dir(tmp.path());
  const mode_t old = ::umask(0077);
  ASSERT_TRUE(
      atomic_replace(dir.get(), "exact", as_bytes("x"), {.mode = 0644, .exact_mode = true}));
  ASSERT_TRUE(atomic_replace(dir.get(), "masked", as_bytes("x"), {.mode = 0644}));
  ::umask(old);
  EXPECT_EQ(fs::status(tmp.path() / "exact").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(fs::status(tmp.path() / "masked").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

// A write the file system refuses part-way (the file-size limit here), a rename onto a
// directory, and a removed directory that takes no new file: the old target stays as it was and no
// temporary is left behind.
TEST(AtomicReplace, FailuresKeepTheOldFileAndLeaveNoTemporary) {
  TempDir tmp;
  OwnedFd dir = open_dir(tmp.path());
  ASSERT_TRUE(atomic_replace(dir.get(), "target", as_bytes("old"), {}));

  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big(100000, 'n');
  auto too_big = atomic_replace(dir.get(), "target", as_bytes(big), {});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().call, Call::write);
  EXPECT_EQ(too_big.error().errnum, EFBIG);
  EXPECT_EQ(read_text(tmp.path() / "target"), "old");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"target"});

  fs::create_directories(tmp.path() / "busy" / "inside");
  auto onto_dir = atomic_replace(dir.get(), "busy", as_bytes("new"), {});
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().call, Call::rename);
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"busy", "target"}));

  fs::create_directory(tmp.path() / "gone");
  OwnedFd gone = open_dir(tmp.path() / "gone");
  fs::remove(tmp.path() / "gone");
  auto nowhere = atomic_replace(gone.get(), "target", as_bytes("new"), {});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().call, Call::create);
  EXPECT_EQ(read_text(tmp.path() / "target"), "old");
}

TEST(NoFollowWalk, RefusesLinksAndBadNamesAndCreatesOnlyWhereAsked) {
  TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "real" / "inner");
  fs::create_directory_symlink(root / "real", root / "link");
  struct Case {
    const char* name;
    fs::path path;
    WalkOptions options;
    bool ok;
    FsError::Kind kind;
    int errnum;
  } const cases[] = {
      {"plain", root / "real" / "inner", {}, true, {}, 0},
      {"link on the way", root / "link" / "inner", {}, false, FsError::Kind::system, ELOOP},
      {"link at the end", root / "link", {}, false, FsError::Kind::system, ELOOP},
      {"dot dot", root / "real" / ".." / "real", {}, false, FsError::Kind::rule, 0},
      {"relative", "real/inner", {}, false, FsError::Kind::rule, 0},
      {"missing", root / "real" / "new", {}, false, FsError::Kind::system, ENOENT},
      {"made", root / "real" / "new" / "deeper", {.create_from = 0}, true, {}, 0},
      {"link not replaced by a made directory",
       root / "link" / "made",
       {.create_from = 0},
       false,
       FsError::Kind::system,
       ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = walk_no_follow(c.path, c.options);
    ASSERT_EQ(dir.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(dir.error().kind, c.kind);
      // The kernel names a refused link ELOOP or, asked for a directory, ENOTDIR.
      const int e = dir.error().errnum;
      EXPECT_TRUE(e == c.errnum || (c.errnum == ELOOP && e == ENOTDIR)) << e;
    }
  }
  EXPECT_EQ(fs::status(root / "real" / "new").permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(root / "real" / "made"));
}

TEST(OwnedChecks, OnlyOwnRegularFilesAndDirectoriesPass) {
  TempDir tmp;
  const fs::path root = tmp.path();
  std::ofstream(root / "file") << "x";
  fs::create_hard_link(root / "file", root / "second-name");
  fs::create_symlink("file", root / "link");
  fs::create_directory(root / "dir");
  fs::permissions(root / "dir", fs::perms::all);
  OwnedFd dir = open_dir(root);

  OwnedFd file(::open((root / "file").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(check_owned_file(file.get(), false));
  EXPECT_FALSE(check_owned_file(file.get(), true)) << "two names reach it";
  OwnedFd sub = open_dir(root / "dir");
  EXPECT_FALSE(check_owned_file(sub.get(), false));

  ASSERT_TRUE(secure_dir(sub.get()));
  EXPECT_EQ(fs::status(root / "dir").permissions(), fs::perms::owner_all);

  EXPECT_TRUE(check_replaceable(dir.get(), "file"));
  EXPECT_TRUE(check_replaceable(dir.get(), "absent"));
  for (const char* refused : {"link", "dir", "..", ""}) {
    SCOPED_TRACE(refused);
    auto r = check_replaceable(dir.get(), refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FsError::Kind::rule);
  }
}

void on_signal(int) {}

// A writer into a small pipe whose reader is slow, hit by signals that interrupt the write
// (no SA_RESTART): every byte still arrives once and in order.
TEST(WriteAll, InterruptedAndShortWritesStillDeliverEverything) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  OwnedFd reader(ends[0]);
  OwnedFd writer(ends[1]);
  ::fcntl(writer.get(), F_SETPIPE_SZ, 4096);
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = on_signal;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<char>(i * 7 + i / 4096);
  }
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread writing([&] {
    ok = write_all(writer.get(), as_bytes(sent));
    done = true;
  });
  const pthread_t target = writing.native_handle();
  std::thread poking([&] {
    while (!done) {
      ::pthread_kill(target, SIGUSR1);
      std::this_thread::yield();
    }
  });
  std::string got;
  char buffer[1000];
  while (got.size() < sent.size()) {
    const ssize_t n =
        read_some(reader.get(), std::span(reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer));
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<std::size_t>(n));
  }
  poking.join();  // stops once the writer is done; the writer's id stays valid until joined
  writing.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(got == sent);
}

TEST(WriteAll, AFullNonBlockingPipeIsAnError) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  OwnedFd reader(ends[0]);
  OwnedFd writer(ends[1]);
  const std::string text(1 << 20, 'x');
  EXPECT_FALSE(write_all(writer.get(), as_bytes(text)));
  EXPECT_EQ(errno, EAGAIN);
}

TEST(ReadAll, KeepsAtMostTheLimit) {
  TempDir tmp;
  std::ofstream(tmp.path() / "f") << std::string(5000, 'r');
  struct Case {
    std::size_t limit;
    int result;
  } const cases[] = {{5000, 0}, {100000, 0}, {4999, EFBIG}, {0, EFBIG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    OwnedFd f(::open((tmp.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
    std::string out;
    EXPECT_EQ(read_all(f.get(), out, c.limit), c.result);
    EXPECT_LE(out.size(), c.limit);
    if (c.result == 0) {
      EXPECT_EQ(out, std::string(5000, 'r'));
    }
  }
  OwnedFd dir = open_dir(tmp.path());
  std::string out;
  EXPECT_EQ(read_all(dir.get(), out, 10), EISDIR);
}

}  // namespace
}  // namespace base
