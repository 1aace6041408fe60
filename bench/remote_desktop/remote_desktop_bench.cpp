// Remote desktop end to end: a host and a viewer `quillmere` process in real mode, each on its
// own Xvfb display, the host display showing a 30 fps animation that carries a frame counter,
// which is read back from the viewer's window. Beside it, in the same run, the reference
// pipeline: ffmpeg x11grab → libx264 ultrafast/zerolatency → MPEG-TS over UDP on loopback →
// an ffmpeg decoder showing each picture in an SDL window on the viewer display, measured the
// same way.
//
//   remote_desktop_bench [--quillmere PATH] [--seconds N] [--sizes 1920x1080,3840x2160]
//                        [--no-reference | --only-reference] [--verbose]
//
// Prints frames shown per second, latency from the host's draw to the viewer's picture (p50,
// p95, p99), CPU of each process and of the viewer's main thread, and the goals beside them.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/remote_desktop/animation.hpp"
#include "bench/remote_desktop/child.hpp"
#include "bench/remote_desktop/counter_reader.hpp"
#include "tests/platform/mac/screen_capture/xvfb.hpp"

namespace rd_bench {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Defaults for a run without arguments. `seconds` covers only the measured window; start-up and
// settling come on top of it.
struct Options {
  std::string quillmere = QM_QUILLMERE_PATH;
  int seconds = 15;
  std::vector<std::pair<int, int>> sizes = {{1920, 1080}, {3840, 2160}};
  bool reference = true;
  bool quillmere_run = true;
  bool verbose = false;
};

// The numbers mean something only when `ok` is true; otherwise `failure` holds the text to print.
// The CPU shares can exceed 1 for a process with several busy threads.
struct Figures {
  bool ok = false;
  std::string failure;
  double fps = 0;
  double p50 = 0, p95 = 0, p99 = 0;                      // ms
  double host_cpu = 0, viewer_cpu = 0, viewer_main = 0;  // share of one core
};

// The processes of one pipeline, for the measuring code.
struct Pipeline {
  // Owns the processes, so the pipeline must stay alive while it is measured. The two pids below
  // are plain numbers used to read CPU time.
  std::vector<std::unique_ptr<Child>> children;
  pid_t host = -1;
  pid_t viewer = -1;
  std::string window_name;
  CounterReader::AreaOf area_of;
};

// Nearest-rank percentile on its own sorted copy, so the caller's order is kept. With 450 values
// and p = 0.95, 0.95 * 449 + 0.5 = 427.05 picks index 427. An empty list gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// mkdtemp replaces the X characters in place, which is why the pattern is a mutable string and is
// itself the result. If no directory can be made, the plain /tmp is used instead.
std::string temp_dir(const std::string& tag) {
  std::string pattern = (fs::temp_directory_path() / ("rd-bench-" + tag + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return "/tmp";
  }
  return pattern;
}

// Sends one line over a Unix socket and waits for one line back. No value means the request could
// not be delivered; if the peer closes early, the caller gets whatever had arrived, possibly an
// empty string, and has to check the content.
std::optional<std::string> control_request(const std::string& socket_path,
                                           const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The `>=` keeps one byte of sun_path free for the terminating zero, which is already there
  // because the address is zero-initialised.
  if (fd < 0 || socket_path.size() >= sizeof address.sun_path) {
    return std::nullopt;
  }
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out = line + "\n";
  // A stream socket may take only part of the data, so the loop continues from the first unsent
  // byte. MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the
  // benchmark.
  for (std::size_t sent = 0; sent < out.size();) {
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[4096];
  // The newline marks the end of the reply, which may arrive in several pieces.
  while (reply.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      break;
    }
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// The SDP texts travel as JSON strings; the answer goes back inside a JSON request unchanged.
std::optional<Pipeline> start_quillmere(const Options& o, const std::string& host_display,
                                        const std::string& viewer_display) {
  Pipeline p;
  const std::string bundles = QM_BENCH_DIR;
  auto env = [](const std::string& display, const std::string& tag) {
    // A fresh home for each process keeps the host's and viewer's settings and keychains apart and
    // leaves the user's own untouched.
    const std::string home = temp_dir(tag);
    return std::map<std::string, std::string>{{"DISPLAY", display},
                                              {"HOME", home},
                                              {"XDG_CONFIG_HOME", home + "/.config"},
                                              {"XDG_DATA_HOME", home + "/.local/share"},
                                              {"QUILLMERE_KEYCHAIN_DIR", home + "/keychain"}};
  };
  // The viewer offers (its offer receives the video); the host answers.
  auto viewer = Child::start({o.quillmere, bundles + "/viewer.js"}, env(viewer_display, "viewer"),
                             o.verbose ? "[viewer] " : "");
  if (!viewer) {
    return std::nullopt;
  }
  // The control line tells where and with which token the viewer takes requests, and the offer is
  // needed to start the host. Both are therefore collected before going on.
  auto control = viewer->wait_line("control", seconds(30));
  auto offer = viewer->wait_line("offer", seconds(30));
  if (!control || !offer) {
    std::cerr << "the viewer printed no offer\n";
    return std::nullopt;
  }
  // The host takes the offer as a command-line argument, so it cannot be started before the viewer
  // has printed it.
  auto host = Child::start({o.quillmere, bundles + "/host.js", *offer}, env(host_display, "host"),
                           o.verbose ? "[host] " : "");
  if (!host) {
    return std::nullopt;
  }
  auto answer = host->wait_line("answer", seconds(30));
  if (!answer) {
    std::cerr << "the host printed no answer\n";
    return std::nullopt;
  }
  // The control line holds the socket path and then the token, separated by white space.
  std::istringstream fields(*control);
  std::string socket_path, token;
  fields >> socket_path >> token;
  // The token gets its quotes from this template, but the answer is inserted bare because it
  // already carries its own. Adding quotes around it would break the JSON.
  const std::string request = R"({"id":1,"token":")" + token +
                              R"(","method":"answer","timeoutMs":30000,"params":{"sdp":)" +
                              *answer + "}}";
  auto reply = control_request(socket_path, request);
  // A reply cut short lacks the ok field, so it is refused just like an explicit error.
  if (!reply || reply->find("\"ok\":true") == std::string::npos) {
    std::cerr << "the viewer did not take the answer: " << reply.value_or("(no reply)") << "\n";
    return std::nullopt;
  }
  // Taking the answer does not yet mean there is something to look at, so wait until the viewer
  // reports its window before handing the pipeline over for measurement.
  if (!viewer->wait_line("window", seconds(30))) {
    std::cerr << "the viewer opened no window\n";
    return std::nullopt;
  }
  p.host = host->pid();
  p.viewer = viewer->pid();
  p.children.push_back(std::move(host));
  p.children.push_back(std::move(viewer));
  // Matched as a substring of the window title by the counter reader. The picture's place in the
  // window is left for the caller to set.
  p.window_name = "bench host";
  return p;
}

// Starts the decoder before the grabber, because UDP datagrams sent to a port that nobody has
// opened yet are simply lost. Unlike the other pipeline, there is no handshake here; whether
// pictures get through shows only once the counter is read.
std::optional<Pipeline> start_reference(const Options& o, int w, int h,
                                        const std::string& host_display,
                                        const std::string& viewer_display, int port) {
  Pipeline p;
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  // Only the window size asked for at start: a 1920x1080 or 3840x2160 host gives 1080x608. The
  // reader works from the size the window really has.
  const PictureArea shown = fit(w, h, 0, 0, 1080, 608);
  // Low-delay settings on both sides: no input buffering or probing, no muxing delay, and the
  // viewer shows each picture as soon as it is decoded (ffplay would pace them by their
  // timestamps, which adds a fixed delay of a third of a second here).
  std::vector<std::string> play = {"ffmpeg",
                                   "-loglevel",
                                   "error",
                                   "-fflags",
                                   "nobuffer",
                                   "-flags",
                                   "low_delay",
                                   "-probesize",
                                   "32",
                                   "-analyzeduration",
                                   "0",
                                   "-i",
                                   url,
                                   "-vsync",
                                   "passthrough",
                                   "-f",
                                   "sdl2",
                                   "-window_size",
                                   std::to_string(shown.width) + "x" + std::to_string(shown.height),
                                   "bench reference"};
  auto viewer = Child::start(play, {{"DISPLAY", viewer_display}, {"SDL_AUDIODRIVER", "dummy"}},
                             o.verbose ? "[viewer ffmpeg] " : "");
  // The grab runs at 30 pictures a second, the rate of the animation. Each datagram carries 1316
  // bytes, which is seven whole 188-byte MPEG-TS packets.
  const std::vector<std::string> grab = {"ffmpeg",
                                         "-loglevel",
                                         "error",
                                         "-f",
                                         "x11grab",
                                         "-framerate",
                                         "30",
                                         "-video_size",
                                         std::to_string(w) + "x" + std::to_string(h),
                                         "-i",
                                         host_display + "+0,0",
                                         "-c:v",
                                         "libx264",
                                         "-preset",
                                         "ultrafast",
                                         "-tune",
                                         "zerolatency",
                                         "-pix_fmt",
                                         "yuv420p",
                                         "-muxdelay",
                                         "0",
                                         "-muxpreload",
                                         "0",
                                         "-flush_packets",
                                         "1",
                                         "-f",
                                         "mpegts",
                                         url + "?pkt_size=1316"};
  auto host = Child::start(grab, {{"DISPLAY", host_display}}, o.verbose ? "[ffmpeg] " : "");
  if (!viewer || !host) {
    return std::nullopt;
  }
  p.host = host->pid();
  p.viewer = viewer->pid();
  p.children.push_back(std::move(viewer));
  p.children.push_back(std::move(host));
  p.window_name = "bench reference";
  // The sizes are captured by value because the function is called from the reader's thread long
  // after this call has returned. The picture may fill the whole window, with no toolbar to
  // subtract.
  p.area_of = [w, h](int ww, int wh) { return fit(w, h, 0, 0, ww, wh); };
  return p;
}

// Waits for the first counter, lets the pipeline settle, then samples CPU time at both ends of a
// fixed window while the reader collects sightings in the background. The reader is local, so its
// destructor stops and joins the thread on each return path.
Figures measure(const Options& o, Pipeline& p, const Animation& animation, int w, int h,
                const std::string& viewer_display) {
  Figures f;
  CounterReader reader;
  if (!reader.start(viewer_display, p.window_name, w, h, p.area_of)) {
    f.failure = "viewer display unreachable";
    return f;
  }
  // Up to 30 s for the first picture, then 3 s to settle.
  const auto deadline = Clock::now() + seconds(30);
  while (reader.sightings().empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (reader.sightings().empty()) {
    // Separates a viewer that never showed a window from one whose window was found but never held
    // a readable counter.
    f.failure = reader.window_found() ? "no counter seen in the viewer window" : "no viewer window";
    return f;
  }
  std::this_thread::sleep_for(seconds(3));
  // CPU times are running totals, so a starting value is kept for each and subtracted after the
  // window. That leaves out the cost of start-up and connecting.
  const double host0 = cpu_seconds(p.host);
  const double viewer0 = cpu_seconds(p.viewer);
  // Passing the pid again as the thread selects the main thread, whose thread id on Linux equals
  // the process id.
  const double main0 = cpu_seconds(p.viewer, p.viewer);
  const auto from = Clock::now();
  std::this_thread::sleep_for(seconds(o.seconds));
  const auto to = Clock::now();
  // The real elapsed time is used as divisor, since a sleep may last longer than asked.
  const double span = std::chrono::duration<double>(to - from).count();
  // CPU seconds per elapsed second: 9 seconds of CPU over a window of 15 give 0.6, printed as 60%.
  f.host_cpu = (cpu_seconds(p.host) - host0) / span;
  f.viewer_cpu = (cpu_seconds(p.viewer) - viewer0) / span;
  f.viewer_main = (cpu_seconds(p.viewer, p.viewer) - main0) / span;
  std::set<std::uint32_t> shown;
  std::vector<double> latencies;
  for (const auto& s : reader.sightings()) {
    // Drops pictures seen while waiting and settling, and those that came in after the window
    // closed.
    if (s.at < from || s.at >= to) {
      continue;
    }
    Clock::time_point drawn;
    // The insert comes first so that each distinct counter counts towards the frame rate even when
    // its draw time is unknown. Latency is taken from the first sighting of a counter only, and a
    // draw time later than the sighting is ignored.
    if (shown.insert(s.counter).second && animation.drawn_at(s.counter, &drawn) && drawn <= s.at) {
      latencies.push_back(std::chrono::duration<double, std::milli>(s.at - drawn).count());
    }
  }
  // Distinct counters per second, so 447 different values in 15 s give 29.8 fps. A picture that
  // stays on screen longer is not counted again.
  f.fps = static_cast<double>(shown.size()) / span;
  f.p50 = percentile(latencies, 0.50);
  f.p95 = percentile(latencies, 0.95);
  f.p99 = percentile(latencies, 0.99);
  f.ok = true;
  return f;
}

std::string percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%5.1f%%", share * 100);
  return text;
}

void print(const std::string& size, const std::string& what, const Figures& f) {
  if (!f.ok) {
    std::printf("%-10s %-10s failed: %s\n", size.c_str(), what.c_str(), f.failure.c_str());
    return;
  }
  // The strings from percent() are temporaries that live until the end of this whole statement, so
  // their c_str() pointers stay valid during the call.
  std::printf(
      "%-10s %-10s shown %5.1f/30 fps  latency p50 %6.1f  p95 %6.1f  p99 %6.1f ms  host %s  "
      "viewer %s  viewer main thread %s\n",
      size.c_str(), what.c_str(), f.fps, f.p50, f.p95, f.p99, percent(f.host_cpu).c_str(),
      percent(f.viewer_cpu).c_str(), percent(f.viewer_main).c_str());
}

// Hosts up to 1920 wide are held to the full set of goals, larger ones to a frame rate alone. The
// marks are only printed and do not change the exit status.
void print_goals(int w, const Figures& f) {
  if (!f.ok) {
    return;
  }
  auto mark = [](bool met) { return met ? "met" : "MISSED"; };
  if (w <= 1920) {
    std::printf(
        "           goals      >= 29.5 fps %s; p50 <= 45 ms %s; p95 <= 70 ms %s; viewer main <= "
        "25%% %s; viewer <= 100%% %s; host <= 60%% %s\n",
        mark(f.fps >= 29.5), mark(f.p50 <= 45), mark(f.p95 <= 70), mark(f.viewer_main <= 0.25),
        mark(f.viewer_cpu <= 1.0), mark(f.host_cpu <= 0.6));
  } else {
    std::printf("           goals      >= 20 fps %s\n", mark(f.fps >= 20));
  }
}

// Runs both pipelines one after the other on the same pair of displays and the same animation, so
// their figures compare. The displays are declared before the animation and so outlive it, as
// locals are destroyed in reverse order.
void run_size(const Options& o, int w, int h, int port) {
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  auto host_x = testing_support::Xvfb::start(w, h);
  // The viewer display stays at 1920x1080 whatever the host size, so a 3840x2160 host is always
  // shown scaled down.
  auto viewer_x = testing_support::Xvfb::start(1920, 1080);
  if (!host_x || !viewer_x) {
    std::printf("%-10s Xvfb did not start\n", size.c_str());
    return;
  }
  Animation animation;
  if (!animation.start(host_x->name(), w, h)) {
    std::printf("%-10s the animation could not open %s\n", size.c_str(), host_x->name().c_str());
    return;
  }
  // Gives the animation time to put its first frames on the host display before anything captures
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (o.quillmere_run) {
    // `p` is local to this block, so these processes' objects are gone before the reference
    // pipeline starts and the two do not overlap in measurement.
    auto p = start_quillmere(o, host_x->name(), viewer_x->name());
    Figures f;
    if (p) {
      // The host scales its picture so that the longer side is at most 1920; the viewer fits
      // that below its 44-pixel toolbar.
      p->area_of = [w, h](int ww, int wh) { return fit(w, h, 0, 44, ww, wh - 44); };
      // The area function gets the live window size: a 1080x652 window leaves 1080x608 below the
      // toolbar, so the picture lies at (0, 44).
      f = measure(o, *p, animation, w, h, viewer_x->name());
    } else {
      f.failure = "the processes did not connect";
    }
    print(size, "quillmere", f);
    print_goals(w, f);
  }
  if (o.reference) {
    auto p = start_reference(o, w, h, host_x->name(), viewer_x->name(), port);
    Figures f;
    if (p) {
      f = measure(o, *p, animation, w, h, viewer_x->name());
    } else {
      f.failure = "ffmpeg did not start";
    }
    print(size, "ffmpeg", f);
  }
  // When stdout goes to a pipe or file it is buffered, so this makes the results of each size
  // appear as soon as they are complete.
  std::fflush(stdout);
}

// An option that lacks its value fails the `i + 1 < argc` test and falls through to the
// unknown-argument exit with status 2.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quillmere" && i + 1 < argc) {
      o.quillmere = argv[++i];
    } else if (a == "--seconds" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, which the lower bound turns into one second.
      // That also keeps the measured window from being empty.
      o.seconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--sizes" && i + 1 < argc) {
      // The given list replaces the defaults. Items that do not parse as two positive numbers are
      // skipped, so "1920x1080,abc" leaves one size.
      o.sizes.clear();
      std::istringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) {
        int w = 0, h = 0;
        if (std::sscanf(item.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
          o.sizes.emplace_back(w, h);
        }
      }
    } else if (a == "--no-reference") {
      o.reference = false;
    } else if (a == "--only-reference") {
      o.quillmere_run = false;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else {
      std::cerr << "unknown argument " << a << "\n";
      std::exit(2);
    }
  }
  return o;
}

}  // namespace
}  // namespace rd_bench

int main(int argc, char** argv) {
  const auto o = rd_bench::parse(argc, argv);
  std::printf("remote desktop: %d s per run, quillmere %s\n", o.seconds, o.quillmere.c_str());
  // Deriving the port from the pid makes it unlikely that two benchmarks running at once share
  // one. The first port lies between 23000 and 24999: pid 12345 gives 23345.
  int port = 23000 + static_cast<int>(getpid() % 2000);
  for (const auto& [w, h] : o.sizes) {
    // Each size gets the next port, so late datagrams from the previous reference run cannot reach
    // the new decoder.
    rd_bench::run_size(o, w, h, port++);
  }
  return 0;
}
