#pragma once
// The device-owner authentication prompt. The prompt is a command, a setting with a default
// that QM_OWNER_PROMPT_COMMAND overrides (split on spaces, run without a shell, the reason
// text appended as one last argument):
//
//   default "zenity --question --title 远程控制 --text"
//
// Its exit status is the owner's answer: 0 confirmed, 2 cancelled, anything else refused.
//
//   if (!context_class_available()) ...
//   Context context;
//   context.evaluate_policy(kPolicyDeviceOwnerAuthentication, reason, reply);
//   ... context.invalidate();  // closes a prompt still showing
//
// Any thread; the reply runs once, on a thread of the context's own.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mac::local_auth {

inline constexpr int kPolicyDeviceOwnerAuthentication = 2;
inline constexpr int kErrorAuthenticationFailed = -1;
inline constexpr int kErrorUserCancel = -2;
inline constexpr int kErrorSystemCancel = -4;
inline constexpr int kErrorAppCancel = -9;

// Whether the context class can be found (false once marked absent for a test).
bool context_class_available();

class Context {
 public:
  // success, or the error code (none when there is no error object).
  using Reply = std::function<void(bool success, std::optional<int> error)>;

  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Shows the prompt with `reason` and returns; `reply` runs when the owner answers, with
  // kErrorAppCancel after invalidate, or kErrorAuthenticationFailed when the prompt cannot be
  // shown. One evaluation per context.
  void evaluate_policy(int policy, const std::string& reason, Reply reply);

  // Closes the prompt if it still shows. Idempotent.
  void invalidate();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

namespace testing {
void set_context_class_absent(bool absent);
}  // namespace testing

}  // namespace mac::local_auth
