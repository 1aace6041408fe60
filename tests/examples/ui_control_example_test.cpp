// examples/ui_control.js as a local tool uses it: find the instance file, connect with the
// token from it, inspect, press, capture and record the example's window, then quit.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/base/json.hpp"
#include "tests/src/control/socket_client.hpp"
#include "tests/src/control/temp_home.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/png_reader.hpp"
#include "tests/support/run_command.hpp"

namespace {

using base::Json;
using namespace std::chrono_literals;

Json read_json_file(const std::string& path) {
  std::ifstream in(path);
  return Json::parse(in, nullptr, false);
}

std::string command_output(const std::string& command) {
  return testing_support::run_command(command).output;
}

TEST(UiControlExample, LocalToolDrivesTheWindowOverTheSocket) {
  testing_support::TempHome home;
  ::setenv("LSAN_OPTIONS", "suppressions=" QM_LSAN_SUPP, 1);
  ::unsetenv("DISPLAY");
  testing_support::ChildProcess app({QM_APP, QM_EXAMPLE});
  const auto first = app.read_line(60s);
  ASSERT_TRUE(first.has_value()) << app.output();
  const Json where = Json::parse(*first);
  const Json instance = read_json_file(where["instanceFile"].get<std::string>());
  ASSERT_TRUE(instance.contains("token")) << instance.dump();
  EXPECT_EQ(instance["sockPath"], where["sockPath"]);

  testing_support::SocketClient tool(instance["sockPath"].get<std::string>());
  ASSERT_TRUE(tool.connected());
  int next_id = 0;
  auto call = [&](const char* method, Json params = Json::object()) {
    return tool.call({{"id", ++next_id},
                      {"token", instance["token"]},
                      {"method", method},
                      {"params", std::move(params)}});
  };
  auto find = [](const Json& tree, const char* identifier) {
    for (const auto& n : tree["data"]["nodes"]) {
      if (n["identifier"] == identifier) {
        return n;
      }
    }
    return Json();
  };

  const Json tree = call("native.inspect");
  EXPECT_EQ(find(tree, "hello")["role"], "button");
  EXPECT_EQ(find(tree, "pin")["masked"], true);

  EXPECT_EQ(call("native.action", {{"action", "press"}, {"identifier", "hello"}})["data"]["ok"],
            true);
  const Json events = call("app.events")["data"];
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["identifier"], "hello");
  EXPECT_EQ(find(call("native.inspect"), "greeting")["value"], "Hello (1)");

  const std::string shot = (home.path() / "shot.png").string();
  const Json taken = call("native.screenshot", {{"outPath", shot}, {"maxWidth", 540}});
  ASSERT_EQ(taken["ok"], true) << taken.dump();
  std::ifstream in(shot, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  const auto png = testing_support::decode_png(bytes.data(), bytes.size());
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->width, 540);
  EXPECT_EQ(png->height, 360);

  const std::string movie = (home.path() / "clip.mp4").string();
  const Json started =
      call("native.record.start", {{"outPath", movie}, {"fps", 5}, {"maxSeconds", 1}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  Json status;
  for (int i = 0; i < 300; ++i) {
    status = call("native.record.status")["data"];
    if (status["recording"] == false) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(status["lastFinished"].is_object()) << status.dump();
  const std::string frames = command_output(
      "ffprobe -v error -count_frames -show_entries stream=nb_read_frames "
      "-of csv=p=0 '" +
      movie + "'");
  EXPECT_EQ(std::stoull(frames), status["lastFinished"]["frames"].get<std::uint64_t>());

  EXPECT_EQ(call("no.such.method")["error"]["code"], "invalid_params");
  EXPECT_EQ(call("app.quit")["data"], "bye");
  EXPECT_EQ(app.wait_exit(20s), 0);
  EXPECT_FALSE(std::filesystem::exists(instance["sockPath"].get<std::string>()));
}

}  // namespace
