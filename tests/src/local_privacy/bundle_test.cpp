// A page's bundle on the JavaScript engine against LocalPrivacyNative in a real run, with a
// real helper process: the whole path from JavaScript to the child's pipes and back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/dispatch/queue.hpp"
#include "platform/framework/engine.hpp"
#include "platform/framework/js/runtime.hpp"
#include "platform/framework/services.hpp"
#include "src/local_privacy/helper_selection.hpp"
#include "tests/src/local_privacy/event_log.hpp"

namespace quillmere::local_privacy {
namespace {

using namespace std::chrono_literals;

const framework::ClassRegistry& registry() {
  static const framework::ClassRegistry* merged = [] {
    auto r = framework::ClassRegistry::merge(testing::local_privacy_set());
    return new framework::ClassRegistry(std::move(*r));
  }();
  return *merged;
}

// Runs the bundle on the engine thread while this thread serves the main queue; the exit
// status, or -1 when it does not end in time.
int run_bundle(const std::string& source, std::vector<std::string> args) {
  dispatch::bind_main_thread();
  auto done = std::make_shared<std::promise<int>>();
  auto status = done->get_future();
  framework::post_to_engine([done, source, args] {
    auto rt = framework::js::Runtime::create(registry(), {false, args},
                                             [done](int code) { done->set_value(code); });
    rt->run_bundle(source, "helper_flow.js");
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (status.wait_for(2ms) != std::future_status::ready) {
    dispatch::drain_main_queue();
    if (std::chrono::steady_clock::now() > deadline) {
      return -1;
    }
  }
  return status.get();
}

TEST(LocalPrivacyBundle, HelperFlowEndToEnd) {
  testing::TempDir tmp;
  auto helper = tmp.path() / "helper";
  std::ofstream(helper) << "#!/usr/bin/python3\n"
                           "import json, os, sys\n"
                           "for line in sys.stdin:\n"
                           "    if json.loads(line).get('command') == 'start':\n"
                           "        model = os.environ.get('QUILLMERE_LOCAL_LLM_MODEL')\n"
                           "        print(json.dumps({'state': 'ready', 'model': model}), "
                           "flush=True)\n";
  ::chmod(helper.c_str(), 0700);
  ::unsetenv("QUILLMERE_TEAM_ID");
  ::setenv(kDevelopmentHelperVariable, helper.c_str(), 1);
  framework::set_data_dir(tmp.path() / "data");

  std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/local_privacy/bundle/helper_flow.js");
  std::stringstream source;
  source << in.rdbuf();
  EXPECT_EQ(run_bundle(source.str(), {helper.string()}), 0);
}

}  // namespace
}  // namespace quillmere::local_privacy
