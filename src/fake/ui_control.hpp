#pragma once
// The control fake: in-memory server, policy, native tree, recording and screenshot state for
// headless runs. It touches no file, socket or window; its paths lie under "/headless" and are
// never created. Scripted requests reach the real JavaScript request channel.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/framework/ui_set.hpp"
#include "src/apple_control/options.hpp"
#include "src/control/files.hpp"
#include "src/control/policy.hpp"

namespace quillmere::fake {

class Control final : public framework::FakeBackend {
 public:
  void install() override;
  base::Result<base::Json> call(std::string_view method,
                                const std::vector<base::Json>& args) override;

  // The class-side operations, called by the UiControlNative bodies after their own argument
  // checks. Each records its function's name (read_policy and write_policy record nothing).
  // Any thread; none blocks.
  static std::optional<control::policy::ControlPolicy> read_policy();
  static void write_policy(const control::policy::ControlPolicy& policy);
  static control::ControlInstance start(const control::ControlOptions& options);
  static void stop();
  // "control_disabled" without a started fake server.
  static base::Result<std::string> rotate();
  static base::Status update(base::Json status);
  static void respond(std::uint64_t req_id, base::Json payload);
  static base::Json inspect();
  static base::Json perform(base::Json request);
  // "already_recording", or the scripted failure.
  static base::Result<base::Json> start_recording(const apple_control::RecordOptions& options);
  // "not_recording", or the scripted failure.
  static base::Result<base::Json> stop_recording(std::string_view reason);
  static base::Json recording_status();
  // The scripted screenshot failure while it is set.
  static base::Result<apple_control::Screenshot> capture(
      const apple_control::CaptureOptions& options, const std::string& destination);
};

}  // namespace quillmere::fake
