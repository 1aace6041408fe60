#include "src/control/protocol.hpp"

#include <array>

#include "src/control/errors.hpp"

namespace quillmere::control::protocol {
namespace {

constexpr std::array<std::string_view, 13> kAllowedCodes = {
    "busy",
    "timeout",
    "stale_ref",
    "unauthorized",
    "readonly_nav",
    "not_recording",
    "invalid_params",
    "internal_error",
    "frame_too_large",
    "control_disabled",
    "already_recording",
    "js_listener_unavailable",
    "high_risk_confirmation_required",
};

// A non-negative JSON integer (no fraction or exponent); values from JavaScript may arrive as
// signed integers.
std::optional<std::uint64_t> unsigned_integer(const base::Json& v) {
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>();
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

base::Json failure(std::string_view code) {
  base::Json error = {{"code", std::string(code)}, {"message", std::string(code)}};
  if (code == "busy") {
    error["retryAfterMs"] = kBusyRetryMs;
  }
  return {{"ok", false}, {"error", std::move(error)}};
}

bool is_allowed_code(std::string_view code) {
  for (std::string_view allowed : kAllowedCodes) {
    if (allowed == code) {
      return true;
    }
  }
  return false;
}

base::Json normalize(base::Json payload) {
  if (!payload.is_object() || !payload.contains("ok") || !payload["ok"].is_boolean()) {
    return failure(errors::kInternalError);
  }
  if (payload["ok"].get<bool>()) {
    auto data = payload.find("data");
    return {{"ok", true}, {"data", data == payload.end() ? base::Json(nullptr) : std::move(*data)}};
  }
  const base::Json error = payload.value("error", base::Json(nullptr));
  if (!error.is_object() || !error.contains("code") || !error["code"].is_string() ||
      !is_allowed_code(error["code"].get_ref<const std::string&>())) {
    return failure(errors::kInternalError);
  }
  base::Json reply = failure(error["code"].get<std::string>());
  if (error.contains("message") && error["message"].is_string()) {
    reply["error"]["message"] = error["message"];
  }
  if (error.contains("retryAfterMs")) {
    if (auto retry = unsigned_integer(error["retryAfterMs"])) {
      reply["error"]["retryAfterMs"] = *retry;
    }
  }
  return reply;
}

std::string encode_frame(const base::Json& id, base::Json reply) {
  reply["id"] = id;
  std::string text = base::dump_compact(reply);
  if (text.size() > kMaxFrame) {
    base::Json small = failure(errors::kFrameTooLarge);
    small["id"] = id;
    text = base::dump_compact(small);
    if (text.size() > kMaxFrame) {
      small["id"] = nullptr;
      text = base::dump_compact(small);
    }
  }
  text.push_back('\n');
  return text;
}

std::variant<Request, std::string> parse_line(std::string_view line) {
  base::JsonLimits limits;
  limits.max_depth = 64;
  auto parsed = base::parse_json_strict(line, limits);
  if (!parsed) {
    return std::string("invalid_params");
  }
  Request request;
  request.params = base::Json::object();
  if (!parsed->is_object()) {
    return request;
  }
  // Fields are moved out of the parsed document: params may be large.
  base::Json& doc = *parsed;
  if (auto it = doc.find("id"); it != doc.end()) {
    request.id = std::move(*it);
  }
  if (auto it = doc.find("token"); it != doc.end() && it->is_string()) {
    request.token = std::move(it->get_ref<std::string&>());
  }
  if (auto it = doc.find("method"); it != doc.end()) {
    request.method = std::move(*it);
  }
  if (auto it = doc.find("params"); it != doc.end()) {
    request.params = std::move(*it);
  }
  if (auto it = doc.find("timeoutMs"); it != doc.end()) {
    request.timeout_ms = std::move(*it);
  }
  if (auto it = doc.find("actor"); it != doc.end() && it->is_string()) {
    request.actor = std::move(it->get_ref<std::string&>());
  }
  return request;
}

std::optional<std::string> method_of(const Request& request) {
  if (!request.method.is_string() || request.method.get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return request.method.get<std::string>();
}

std::optional<std::uint64_t> timeout_of(const Request& request) {
  if (!request.timeout_ms) {
    return kDefaultTimeoutMs;
  }
  auto value = unsigned_integer(*request.timeout_ms);
  if (!value || *value < 1) {
    return std::nullopt;
  }
  return value;
}

}  // namespace quillmere::control::protocol
