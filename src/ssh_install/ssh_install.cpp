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

BodyResult start_body(CallHost&, base::Json json) {
  auto request = decode_request(json);
  if (!request) {
    return tl::unexpected(request.error());
  }
  if (fake::enabled()) {
    return done(fake::ssh_start(request->id, request->marker));
  }
  return done(start(*request));
}

bool is_valid_password(std::string_view password) {
  return !password.empty() &&
         password.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

BodyResult submit_checked(std::string_view id, std::string_view password) {
  if (!is_valid_run_id(id) || !is_valid_password(password)) {
    return base::fail(errors::kInvalidInput);
  }
  if (fake::enabled()) {
    return done(fake::ssh_submit(id));
  }
  return done(submit(id, password));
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
  return Value(fake::enabled() ? fake::ssh_cancel(id, reason) : cancel(id, reason));
}

BodyResult cancel_all_body(CallHost&) {
  if (fake::enabled()) {
    fake::ssh_clear();
  } else {
    cancel_all();
  }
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
