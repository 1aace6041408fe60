// A local tool drives the running application: it finds the instance file the server
// published under HOME, connects to the socket named there and authenticates with its token.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/json.hpp"
#include "tests/src/control/socket_client.hpp"
#include "tests/src/control/temp_home.hpp"
#include "tests/support/child_process.hpp"

namespace {

using base::Json;
using namespace std::chrono_literals;

Json read_instance(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str(), nullptr, false);
}

TEST(AcceptanceUiControl, ToolFindsTheServerAndOnlyItsTokenIsAccepted) {
  testing_support::TempHome home;
  ::setenv("LSAN_OPTIONS", "suppressions=" QM_LSAN_SUPP, 1);
  testing_support::ChildProcess app({QM_APP, QM_ACCEPTANCE_BUNDLES "/ui_control.js"});
  const auto ready = app.read_line(30s);
  ASSERT_TRUE(ready && ready->starts_with("ready ")) << app.output();
  const std::string pid = ready->substr(6);

  const auto file = home.path() / ".config/quillmere/ui-control" / ("instance-" + pid + ".json");
  const Json instance = read_instance(file);
  ASSERT_TRUE(instance.is_object()) << file;
  EXPECT_EQ(std::to_string(instance["pid"].get<long>()), pid);
  EXPECT_EQ(instance["bundleId"], "test.acceptance");

  testing_support::SocketClient client(instance["sockPath"].get<std::string>());
  ASSERT_TRUE(client.connected());
  std::string wrong = instance["token"].get<std::string>();
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const Json refused = client.call({{"id", 1}, {"token", wrong}, {"method", "ui.read"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"]["code"], "unauthorized");

  testing_support::SocketClient tool(instance["sockPath"].get<std::string>());
  ASSERT_TRUE(tool.connected());
  const Json answer = tool.call(
      {{"id", 2}, {"token", instance["token"]}, {"method", "ui.read"}, {"params", {{"n", 1}}}});
  EXPECT_EQ(
      answer,
      (Json{{"id", 2}, {"ok", true}, {"data", {{"method", "ui.read"}, {"params", {{"n", 1}}}}}}));

  EXPECT_EQ(tool.call({{"id", 3}, {"token", instance["token"]}, {"method", "quit"}})["ok"], true);
  EXPECT_EQ(app.wait_exit(30s), 0) << app.output();
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
