// Download throughput of OfflineNative.startDownload from a loopback HTTP server (256 MiB,
// staged, hashed and moved into place), beside `curl -o` of the same file in the same run.
// Prints figures only.
//
//   offline_download_bench [RUNS]
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework/testing/harness.hpp"
#include "src/registry.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSize = std::size_t{256} << 20;

double mb_per_s(double seconds) {
  return static_cast<double>(kSize) / 1e6 / seconds;
}

// Seconds for one download through the class; negative when it did not complete.
double native_run(framework::testing::Harness& h,
                  const std::shared_ptr<framework::testing::RecordingFunction>& events,
                  const std::string& url, int run) {
  const std::string id = "bench-" + std::to_string(run);
  const base::Json req = {{"downloadId", id},
                          {"url", url},
                          {"destPath", "${dataDir}/offline/bench-" + std::to_string(run)},
                          {"maxBytes", kSize},
                          {"allowLoopbackHttp", true}};
  const std::size_t before = events->values().size();
  const auto start = Clock::now();
  if (!h.call("OfflineNative", "startDownload", {framework::Value::from_json(req)})) {
    return -1;
  }
  for (std::size_t seen = before;; ++seen) {
    if (!events->wait_for(seen + 1, std::chrono::seconds(120))) {
      return -1;
    }
    const base::Json e = events->json_values()[seen];
    if (e.value("downloadId", "") == id && e.value("event", "") != "progress") {
      return e["event"] == "completed" ? std::chrono::duration<double>(Clock::now() - start).count()
                                       : -1;
    }
  }
}

double curl_run(const std::string& url, const fs::path& out) {
  const std::string cmd = "curl -s -o '" + out.string() + "' '" + url + "'";
  const auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* label, std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  if (seconds.empty() || seconds.front() < 0) {
    std::printf("%-28s failed\n", label);
    return;
  }
  std::printf("%-28s best %7.1f MB/s   median %7.1f MB/s   (%zu runs)\n", label,
              mb_per_s(seconds.front()), mb_per_s(seconds[seconds.size() / 2]), seconds.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("offline-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "offline");

  std::string body(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) {
    body[i] = static_cast<char>((i * 131) >> 7);
  }
  httplib::Server server;
  server.Get("/blob", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSize, "application/octet-stream",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               sink.write(body.data() + offset,
                                          std::min<std::size_t>(length, 1 << 20));
                               return true;
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) {
    std::this_thread::yield();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/blob";

  framework::testing::Harness h({quillmere::native_module_entry()});
  h.set_data_dir(dir);
  auto events = h.recording_function();
  (void)h.call("OfflineNative", "onEvent", {framework::Value(events)});

  std::vector<double> native, curl;
  for (int i = 0; i < runs; ++i) {
    native.push_back(native_run(h, events, url, i));
    fs::remove(dir / "offline" / ("bench-" + std::to_string(i)));
    curl.push_back(curl_run(url, dir / "curl.out"));
    fs::remove(dir / "curl.out");
  }
  std::printf("download of %zu MiB from 127.0.0.1\n", kSize >> 20);
  report("OfflineNative.startDownload", native);
  report("curl -o", curl);

  server.stop();
  serving.join();
  fs::remove_all(dir);
  return 0;
}
