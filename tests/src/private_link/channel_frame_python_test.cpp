// Cross-checks the codec against Python's json module: the script generates frames written
// loosely and the compact text its own serialiser gives them (sorted keys, compact separators,
// no ASCII escaping), and every frame must come back from decode and encode as exactly that.
// Floats are left out of the generated values: the two writers may spell a double differently.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "src/private_link/channel_frame.hpp"
#include "tests/support/run_command.hpp"

namespace quillmere::private_link {
namespace {

// Debian's interpreter: only the standard library is needed.
constexpr const char* kPython = "/usr/bin/python3";

std::string run_reference(int seed, int count) {
  const std::string command = std::string(kPython) + " '" + QM_TEST_SRC_DIR +
                              "/channel_frame_reference.py' " + std::to_string(seed) + " " +
                              std::to_string(count);
  auto run = testing_support::run_command(command);
  return run.succeeded() ? std::move(run.output) : std::string();
}

TEST(ChannelFramePython, EncoderMatchesPythonsCompactSortedForm) {
  for (int seed : {1, 2, 3}) {
    const std::string output = run_reference(seed, 400);
    ASSERT_FALSE(output.empty()) << "the reference script did not run";
    auto pairs = base::parse_json_strict(output);
    ASSERT_TRUE(pairs && pairs->is_array() && pairs->size() == 400);
    int failures = 0;
    for (const auto& pair : *pairs) {
      const auto& input = pair.at(0).get_ref<const std::string&>();
      const auto& expected = pair.at(1).get_ref<const std::string&>();
      auto frame = ChannelFrame::deserialize(input);
      auto bytes = frame ? frame->serialize() : base::Result<base::Bytes>();
      const std::string actual = !frame  ? "decode failed: " + frame.error().detail
                                 : bytes ? std::string(base::as_text(*bytes))
                                         : "encode failed";
      if (actual != expected) {
        ADD_FAILURE() << "seed " << seed << "\ninput:    " << input << "\nexpected: " << expected
                      << "\nactual:   " << actual;
        if (++failures == 5) {
          return;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quillmere::private_link
