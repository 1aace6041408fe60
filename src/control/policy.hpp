#pragma once
// The control policy: how far local tools may drive the client (off, read-only navigation, or
// full access with guards). The JavaScript bundle enforces it; native code validates, stores
// and announces it. Pure record code; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/framework/conversions.hpp"
#include "platform/framework/value.hpp"

namespace quillmere::control::policy {

struct ControlPolicy {
  std::uint32_t version = 1;
  std::string mode;
  std::uint64_t rotate_seq = 0;
  std::string updated_at;
  std::string actor;

  // version 1; mode "off", "readonly_nav" or "full_guarded"; rotateSeq below 2^53; updatedAt
  // 1 to 64 characters; actor 1 to 40 characters without control characters.
  bool valid() const;

  friend bool operator==(const ControlPolicy&, const ControlPolicy&) = default;
};

// What writePolicy accepts; updatedAt absent means now.
struct ControlPolicyInput {
  std::string mode;
  std::uint64_t rotate_seq = 0;
  std::string actor;
  std::optional<std::string> updated_at;
};

// Reads mode, rotateSeq, actor, updatedAt in that order; the detail names the first problem
// ("expected an object", "`mode` is missing", or the framework's conversion text).
framework::Converted<ControlPolicyInput> input_from_js(const framework::Value& value);

// Version 1, updatedAt defaulted to the current time text, then `valid`; "invalid_params".
[[nodiscard]] base::Result<ControlPolicy> try_from(ControlPolicyInput input);

// The file form: compact JSON with keys version, mode, rotateSeq, updatedAt, actor.
std::string to_file_text(const ControlPolicy& policy);

// The event form (keys sorted: actor, mode, rotateSeq, updatedAt, version).
base::Json serialize(const ControlPolicy& policy);

// The JavaScript object readPolicy and writePolicy answer, keys in declaration order.
framework::Value to_js(const ControlPolicy& policy);

// A policy from JSON: an object with exactly the five keys, or an array of the five values in
// declaration order. Only the form is checked here, not `valid`. "invalid_policy" otherwise.
[[nodiscard]] base::Result<ControlPolicy> from_json(const base::Json& json);

// A policy from the file's bytes (strict JSON, duplicate keys refused). "invalid_policy".
[[nodiscard]] base::Result<ControlPolicy> parse_file(std::string_view text);

}  // namespace quillmere::control::policy

namespace framework {
template <>
struct ArgKind<quillmere::control::policy::ControlPolicyInput> {
  static Converted<quillmere::control::policy::ControlPolicyInput> convert(const Value& v) {
    return quillmere::control::policy::input_from_js(v);
  }
};
}  // namespace framework
