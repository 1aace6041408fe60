#include "src/ssh_install/ssh_install.hpp"

#include "platform/base/bytes.hpp"
#include "src/events.hpp"
#include "src/fake/ssh_install.hpp"
#include "src/fake/switch.hpp"
#include "src/on_event.hpp"
#include "src/ssh_install/errors.hpp"
#include "src/ssh_install/request.hpp"
#include "src/ssh_install/run.hpp"

namespace quillmere::ssh_install {
namespace {

using framework::BodyResult;
using framework::CallError;
using framework::CallHost;
using framework::Value;

constexpr const char* kClass = "SshInstallNative";

// An empty result built in place (g++ 12 misreports a moved Value temporary as uninitialized).
BodyResult nothing() {
  return BodyResult(tl::in_place);
}

BodyResult done(const base::Status& status) {
  if (!status) {
    return tl::unexpected(status.error());
  }
  return nothing();
}

// What differs between real ssh runs and the headless fake, after each function's own checks.
// The bodies below go through `backend()` and never test the switch.
struct Backend {
  base::Status (*start)(const Request& request);
  base::Status (*submit)(std::string_view id, std::string_view password);
  bool (*cancel)(std::string_view id, std::string_view reason);
  void (*cancel_all)();
};

namespace real {

base::Status start_run(const Request& request) {
  return start(request);
}

void cancel_every_run() {
  cancel_all();
}

constexpr Backend kBackend{
    .start = start_run,
    .submit = submit,
    .cancel = cancel,
    .cancel_all = cancel_every_run,
};

}  // namespace real

// The fake keeps scripted runs and starts no process.
namespace headless {

base::Status start(const Request& request) {
  return fake::ssh_start(request.id, request.marker);
}

// The fake never sees the password.
base::Status submit(std::string_view id, std::string_view) {
  return fake::ssh_submit(id);
}

constexpr Backend kBackend{
    .start = start,
    .submit = submit,
    .cancel = fake::ssh_cancel,
    .cancel_all = fake::ssh_clear,
};

}  // namespace headless

// Read on every call: a fake can be installed while the process runs.
const Backend& backend() {
  return fake::pick(real::kBackend, headless::kBackend);
}

BodyResult start_body(CallHost&, base::Json json) {
  auto request = decode_request(json);
  if (!request) {
    return tl::unexpected(request.error());
  }
  return done(backend().start(*request));
}

bool is_valid_password(std::string_view password) {
  return !password.empty() &&
         password.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

BodyResult submit_checked(std::string_view id, std::string_view password) {
  if (!is_valid_run_id(id) || !is_valid_password(password)) {
    return base::fail(errors::kInvalidInput);
  }
  return done(backend().submit(id, password));
}

// Converts its arguments itself rather than through the generic binder, so the one copy of
// the password made here is the only one, and it is wiped on every path.
framework::FunctionEntry submit_password_function() {
  const std::string label = std::string(kClass) + ".submitPassword";
  auto shim = [label](CallHost& host) -> framework::CallOutcome {
    auto id = framework::to_string_arg(host.arg(0));
    if (!id) {
      return CallError{CallError::Kind::type_error,
                       framework::argument_error_text(label, "id", id.error())};
    }
    auto password = framework::to_string_arg(host.arg(1));
    if (!password) {
      return CallError{CallError::Kind::type_error,
                       framework::argument_error_text(label, "password", password.error())};
    }
    BodyResult result = submit_checked(*id, *password);
    base::secure_wipe(*password);
    if (!result) {
      return CallError{CallError::Kind::error, result.error().code};
    }
    return Value();
  };
  return framework::FunctionEntry{
      "submitPassword", framework::CallKind::sync,  {{"id", false}, {"password", false}},
      std::move(shim),  framework::Yields::nothing, {}};
}

BodyResult cancel_body(CallHost&, std::string id, std::string reason) {
  if (!is_valid_run_id(id) ||
      (reason != "silent" && reason != "user_stop" && reason != "password_cancelled")) {
    return base::fail(errors::kInvalidRequest);
  }
  return Value(backend().cancel(id, reason));
}

BodyResult cancel_all_body(CallHost&) {
  backend().cancel_all();
  return nothing();
}

}  // namespace

framework::ClassEntry ssh_install_class() {
  using framework::sync_function;
  using framework::Yields;
  return {kClass,
          {on_event_function(kClass, EVENTS),
           sync_function<base::Json>(kClass, "start", {"request"}, start_body, Yields::nothing),
           submit_password_function(),
           sync_function<std::string, std::string>(kClass, "cancel", {"id", "reason"}, cancel_body),
           sync_function<>(kClass, "cancelAll", {}, cancel_all_body, Yields::nothing)}};
}

}  // namespace quillmere::ssh_install
