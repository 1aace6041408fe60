// Figures for private-link sessions between two application processes on loopback, driven
// through PrivateLinkNative by a small bundle (peer.js), next to libwebrtc between two node
// processes (wrtc_peer.mjs) in the same run: 64 KiB one-way throughput, 1 KiB echo round trips,
// session set-up in both offer directions, CPU per 100 MB, and throughput through a relay that
// drops 5% and delays 20 ms each way. This program carries the SDP between the two sides.
// Prints figures and the goals beside them; asserts nothing.
//
//   private_link_bench [--app PATH] [--mb N] [--lossy-mb N]
//
// --app runs another build of the application (to compare before and after a change);
// QM_BENCH_TRACE=1 in the environment prints each reply on standard error.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/json.hpp"
#include "tests/src/control/socket_client.hpp"
#include "tests/support/lossy_relay.hpp"

namespace {

using base::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kMessageBytes = 65536;
constexpr int kEchoBytes = 1024;
constexpr int kEchoCount = 2000;
constexpr int kEchoBatch = 10;
constexpr int kWindow = 16;  // sendData calls unsettled: the actor always has the next frame
constexpr int kRequestMs = 300000;
constexpr std::chrono::seconds kSinkLimit{240};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User plus system CPU seconds of a process so far.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) {
    f.push_back(w);
  }
  // Fields 14 and 15 of the file; 3 is the first after the name.
  if (f.size() < 13) {
    return 0;
  }
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Starts `argv` with pipes on its standard input and output.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int& in, int& out) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    return -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    for (const auto& [key, value] : env) {
      ::setenv(key.c_str(), value.c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  in = to_child[1];
  out = from_child[0];
  return pid;
}

std::optional<std::string> read_line(int fd, std::string& buffer) {
  while (true) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      return std::nullopt;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// One side of a pair: requests of peer.js / wrtc_peer.mjs, answered by their data.
class Peer {
 public:
  virtual ~Peer() = default;
  // The reply's data; a Json string "error: ..." when the side failed.
  virtual std::future<Json> request(std::string method, Json params) = 0;
  virtual pid_t pid() const = 0;
  Json call(std::string method, Json params) {
    return request(std::move(method), std::move(params)).get();
  }
};

bool failed(const Json& reply) {
  return reply.is_string() && reply.get<std::string>().rfind("error", 0) == 0;
}

// The application with the bench bundle, reached on its control socket.
class AppPeer final : public Peer {
 public:
  AppPeer(const std::string& app, const std::string& bundle) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-plb-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
    pid_ = spawn({app, bundle}, {{"HOME", home_}}, in_, out_);
    std::string buffer;
    if (auto line = read_line(out_, buffer)) {
      Json ready = Json::parse(*line, nullptr, false);
      if (ready.is_object()) {
        sock_ = ready.value("sockPath", "");
        token_ = ready.value("token", "");
      }
    }
  }
  ~AppPeer() override {
    if (!sock_.empty()) {
      (void)call("quit", Json::object());
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(in_);
    ::close(out_);
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  bool ready() const { return !sock_.empty(); }
  pid_t pid() const override { return pid_; }

  std::future<Json> request(std::string method, Json params) override {
    return std::async(std::launch::async, [this, method = std::move(method), params]() -> Json {
      testing_support::SocketClient client(sock_);
      if (!client.connected()) {
        return "error: no control socket";
      }
      client.send_json({{"id", ++next_id_},
                        {"token", token_},
                        {"method", method},
                        {"params", params},
                        {"timeoutMs", kRequestMs}});
      auto reply = client.read_json(kRequestMs + 5000);
      if (std::getenv("QM_BENCH_TRACE")) {
        static const auto began = Clock::now();
        std::fprintf(stderr, "%8.3f %s -> %s\n", seconds_since(began), method.c_str(),
                     reply ? reply->dump().substr(0, 120).c_str() : "none");
      }
      if (!reply || !(*reply)["ok"].is_boolean() || !(*reply)["ok"].get<bool>()) {
        return "error: " + (reply ? reply->dump() : std::string("no reply"));
      }
      return (*reply)["data"];
    });
  }

 private:
  std::string home_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string sock_;
  std::string token_;
  std::atomic<int> next_id_{0};
};

// A node process with libwebrtc, reached on its standard input and output.
class NodePeer final : public Peer {
 public:
  NodePeer(const std::string& script, const std::string& modules) {
    pid_ = spawn({"/usr/bin/node", script, modules}, {}, in_, out_);
    std::string buffer;
    ready_ = read_line(out_, buffer).has_value();
    reader_ = std::thread([this, buffer]() mutable { read_replies(std::move(buffer)); });
  }
  ~NodePeer() override {
    if (ready_) {
      (void)call("quit", Json::object());
    }
    ::close(in_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
    ::close(out_);
  }
  bool ready() const { return ready_; }
  pid_t pid() const override { return pid_; }

  std::future<Json> request(std::string method, Json params) override {
    std::lock_guard lock(mutex_);
    const int seq = ++next_seq_;
    auto& promise = waiting_[seq];
    std::string line = Json{{"seq", seq}, {"method", method}, {"params", params}}.dump() + "\n";
    (void)!::write(in_, line.data(), line.size());
    return promise.get_future();
  }

 private:
  void read_replies(std::string buffer) {
    while (auto line = read_line(out_, buffer)) {
      Json reply = Json::parse(*line, nullptr, false);
      if (!reply.is_object() || !reply.contains("seq")) {
        continue;
      }
      if (std::getenv("QM_BENCH_TRACE")) {
        std::fprintf(stderr, "node <- %s\n", line->substr(0, 120).c_str());
      }
      std::lock_guard lock(mutex_);
      auto found = waiting_.find(reply["seq"].get<int>());
      if (found == waiting_.end()) {
        continue;
      }
      found->second.set_value(reply["ok"].get<bool>() ? reply["data"]
                                                      : Json("error: " + reply.dump()));
      waiting_.erase(found);
    }
    std::lock_guard lock(mutex_);
    for (auto& [seq, promise] : waiting_) {
      promise.set_value("error: the process ended");
    }
    waiting_.clear();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool ready_ = false;
  std::mutex mutex_;
  int next_seq_ = 0;                           // guarded by mutex_
  std::map<int, std::promise<Json>> waiting_;  // guarded by mutex_
  std::thread reader_;
};

using Rewrite = std::function<std::string(const std::string&)>;

// createSession on both sides to "open" on both, in seconds; nullopt when it failed.
std::optional<double> connect(Peer& offerer, Peer& answerer, const std::string& id,
                              const Rewrite& rewrite = nullptr) {
  const Json session{{"id", id}};
  const auto start = Clock::now();
  auto created_offerer = offerer.request("create", session);
  auto created_answerer = answerer.request("create", session);
  if (failed(created_offerer.get()) || failed(created_answerer.get())) {
    return std::nullopt;
  }
  // One step of the exchange: the reply, or nullopt (reported) when the side failed.
  auto step = [&](Peer& peer, const char* method, Json params) -> std::optional<Json> {
    Json reply = peer.call(method, std::move(params));
    if (failed(reply)) {
      std::printf("  %s failed: %s\n", method, reply.dump().c_str());
      return std::nullopt;
    }
    return reply;
  };
  auto carried = [&](const Json& reply) -> std::string {
    std::string sdp = reply["sdp"];
    return rewrite ? rewrite(sdp) : sdp;
  };
  auto offer = step(offerer, "offer", session);
  auto answer =
      offer ? step(answerer, "accept_offer", {{"id", id}, {"sdp", carried(*offer)}}) : std::nullopt;
  if (!answer || !step(offerer, "accept_answer", {{"id", id}, {"sdp", carried(*answer)}})) {
    return std::nullopt;
  }
  auto open_offerer = offerer.request("wait_open", session);
  auto open_answerer = answerer.request("wait_open", session);
  if (failed(open_offerer.get()) || failed(open_answerer.get())) {
    return std::nullopt;
  }
  return seconds_since(start);
}

struct Throughput {
  double mb_per_s = 0;
  double cpu_per_100mb = 0;
  int bad = 0;
};

std::optional<Throughput> one_way(Peer& sender, Peer& receiver, const std::string& id, int count,
                                  int window) {
  const double cpu_before = cpu_seconds(sender.pid()) + cpu_seconds(receiver.pid());
  auto sunk = receiver.request("sink", {{"id", id}, {"count", count}, {"size", kMessageBytes}});
  std::this_thread::sleep_for(100ms);  // the sink is in place before the first message
  const auto start = Clock::now();
  Json sent = sender.call(
      "blast", {{"id", id}, {"count", count}, {"size", kMessageBytes}, {"window", window}});
  if (sunk.wait_for(kSinkLimit) != std::future_status::ready) {
    std::printf("  one-way: not all %d messages arrived within %lld s\n", count,
                static_cast<long long>(kSinkLimit.count()));
    return std::nullopt;
  }
  Json received = sunk.get();
  const double elapsed = seconds_since(start);
  if (failed(sent) || failed(received)) {
    std::printf("  one-way failed: %s %s\n", sent.dump().c_str(), received.dump().c_str());
    return std::nullopt;
  }
  const double bytes = static_cast<double>(count) * kMessageBytes;
  const double cpu = cpu_seconds(sender.pid()) + cpu_seconds(receiver.pid()) - cpu_before;
  return Throughput{bytes / 1e6 / elapsed, cpu * 100e6 / bytes, received["bad"].get<int>()};
}

struct Echo {
  double p50_ms = 0;
  double p99_ms = 0;
  // Unlike the median, not rounded to the clock's step when the side has only whole
  // milliseconds (Date.now() in the application's bundle).
  double mean_ms = 0;
};

std::optional<Echo> echo(Peer& client, Peer& server, const std::string& id) {
  if (failed(server.call("echo_server", {{"id", id}}))) {
    return std::nullopt;
  }
  Json result = client.call(
      "echo", {{"id", id}, {"count", kEchoCount}, {"size", kEchoBytes}, {"batch", kEchoBatch}});
  if (failed(result)) {
    std::printf("  echo failed: %s\n", result.dump().c_str());
    return std::nullopt;
  }
  std::vector<double> samples = result["samples"];
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  double sum = 0;
  for (double sample : samples) {
    sum += sample;
  }
  return Echo{at(0.5), at(0.99), sum / static_cast<double>(samples.size())};
}

struct Figures {
  std::optional<Throughput> throughput;
  std::optional<Echo> round_trip;
  std::optional<double> setup_forward;
  std::optional<double> setup_backward;
  std::optional<Throughput> lossy;
};

Figures measure(const char* name, Peer& a, Peer& b, int count, int lossy_count) {
  std::printf("%s:\n", name);
  std::fflush(stdout);
  Figures f;
  f.setup_forward = connect(a, b, "bench-ab");
  f.setup_backward = connect(b, a, "bench-ba");
  if (f.setup_forward) {
    f.throughput = one_way(a, b, "bench-ab", count, kWindow);
    f.round_trip = echo(a, b, "bench-ab");
  }
  testing_support::LossyRelay relay({});
  auto through_relay = [&relay](const std::string& sdp) {
    return testing_support::route_through(relay, sdp);
  };
  if (connect(a, b, "bench-lossy", through_relay)) {
    // One write in flight: a frame sent again after a timeout must not overtake a later one.
    f.lossy = one_way(a, b, "bench-lossy", lossy_count, 1);
  }
  for (const char* id : {"bench-ab", "bench-lossy"}) {
    (void)a.call("close", {{"id", id}});
    (void)b.call("close", {{"id", id}});
  }
  (void)a.call("close", {{"id", "bench-ba"}});
  (void)b.call("close", {{"id", "bench-ba"}});
  return f;
}

std::string show(std::optional<double> value, const char* format) {
  if (!value) {
    return "-";
  }
  char text[32];
  std::snprintf(text, sizeof text, format, *value);
  return text;
}

void row(const char* label, std::optional<double> ours, std::optional<double> theirs,
         const char* format, const char* goal) {
  std::optional<double> ratio;
  if (ours && theirs && *theirs > 0) {
    ratio = *ours / *theirs;
  }
  std::printf("  %-34s %12s %12s %8s   %s\n", label, show(ours, format).c_str(),
              show(theirs, format).c_str(), show(ratio, "%.2fx").c_str(), goal);
}

template <class T, class F>
std::optional<double> pick(const std::optional<T>& value, F field) {
  if (!value) {
    return std::nullopt;
  }
  return field(*value);
}

void report(const Figures& ours, const Figures& theirs, int count, int lossy_count) {
  std::printf("\n  %-34s %12s %12s %8s   %s\n", "", "ours", "libwebrtc", "ratio", "goal");
  auto mb = [](const Throughput& t) { return t.mb_per_s; };
  auto cpu = [](const Throughput& t) { return t.cpu_per_100mb; };
  row("64 KiB one-way, MB/s", pick(ours.throughput, mb), pick(theirs.throughput, mb), "%.1f",
      "ratio >= 1.0");
  row("1 KiB echo p50, ms", pick(ours.round_trip, [](const Echo& e) { return e.p50_ms; }),
      pick(theirs.round_trip, [](const Echo& e) { return e.p50_ms; }), "%.3f", "ratio <= 1.0");
  row("1 KiB echo mean, ms", pick(ours.round_trip, [](const Echo& e) { return e.mean_ms; }),
      pick(theirs.round_trip, [](const Echo& e) { return e.mean_ms; }), "%.3f", "");
  row("1 KiB echo p99, ms", pick(ours.round_trip, [](const Echo& e) { return e.p99_ms; }),
      pick(theirs.round_trip, [](const Echo& e) { return e.p99_ms; }), "%.3f", "");
  row("createSession to open, A offers, ms",
      pick(ours.setup_forward, [](double s) { return s * 1000; }),
      pick(theirs.setup_forward, [](double s) { return s * 1000; }), "%.1f", "ratio <= 1.2");
  row("createSession to open, B offers, ms",
      pick(ours.setup_backward, [](double s) { return s * 1000; }),
      pick(theirs.setup_backward, [](double s) { return s * 1000; }), "%.1f", "ratio <= 1.2");
  row("CPU s per 100 MB (both sides)", pick(ours.throughput, cpu), pick(theirs.throughput, cpu),
      "%.2f", "");
  row("one-way, 5% loss, 20 ms each way, MB/s", pick(ours.lossy, mb), pick(theirs.lossy, mb),
      "%.2f", "");
  auto bad = [](const std::optional<Throughput>& t) { return t ? t->bad : 0; };
  std::printf(
      "\n  %d messages one way (%d through the lossy relay); echo times are the mean of "
      "each %d sequential round trips.\n",
      count, lossy_count, kEchoBatch);
  std::printf("  messages out of order or damaged: ours %d, libwebrtc %d\n",
              bad(ours.throughput) + bad(ours.lossy), bad(theirs.throughput) + bad(theirs.lossy));
}

}  // namespace

int main(int argc, char** argv) {
  std::string app = QM_QUILLMERE_PATH;
  int megabytes = 100;
  int lossy_megabytes = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--app") {
      app = argv[i + 1];
    } else if (flag == "--mb") {
      megabytes = std::atoi(argv[i + 1]);
    } else if (flag == "--lossy-mb") {
      lossy_megabytes = std::atoi(argv[i + 1]);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int count = std::max(1, megabytes * 1000000 / kMessageBytes);
  const int lossy_count = std::max(1, lossy_megabytes * 1000000 / kMessageBytes);
  std::printf("application: %s\n", app.c_str());
  Figures ours;
  {
    AppPeer a(app, QM_BENCH_DIR "/peer.js");
    AppPeer b(app, QM_BENCH_DIR "/peer.js");
    if (a.ready() && b.ready()) {
      ours = measure("two application processes", a, b, count, lossy_count);
    } else {
      std::printf("the application did not start its control server\n");
    }
  }
  Figures theirs;
  {
    NodePeer a(QM_BENCH_DIR "/wrtc_peer.mjs", QM_NODE_MODULES);
    NodePeer b(QM_BENCH_DIR "/wrtc_peer.mjs", QM_NODE_MODULES);
    if (a.ready() && b.ready()) {
      theirs = measure("two node processes with libwebrtc", a, b, count, lossy_count);
    } else {
      std::printf("node with @roamhq/wrtc did not start (%s)\n", QM_NODE_MODULES);
    }
  }
  report(ours, theirs, count, lossy_count);
  return 0;
}
