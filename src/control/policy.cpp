#include "src/control/policy.hpp"

#include "platform/base/utf8.hpp"
#include "src/control/errors.hpp"
#include "src/control/time.hpp"

namespace quillmere::control::policy {
namespace {

constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// Scalar values in `text`, or nullopt when it is not valid UTF-8; `any_control` notes a
// control character.
std::optional<std::size_t> count_chars(std::string_view text, bool& any_control) {
  std::size_t count = 0;
  std::size_t pos = 0;
  any_control = false;
  while (pos < text.size()) {
    auto c = base::decode_utf8_at(text, pos);
    if (!c) {
      return std::nullopt;
    }
    any_control = any_control || base::is_control_char(*c);
    ++count;
  }
  return count;
}

template <class T>
framework::Converted<T> required(const framework::Value::Object& object, const char* key,
                                 framework::Converted<T> (*convert)(const framework::Value&)) {
  auto it = object.find(key);
  if (it == object.end() || it->second.is_undefined()) {
    return tl::unexpected("`" + std::string(key) + "` is missing");
  }
  return convert(it->second);
}

base::Result<ControlPolicy> invalid() {
  return base::fail(errors::kInvalidPolicy);
}

}  // namespace

bool ControlPolicy::valid() const {
  if (version != 1 || (mode != "off" && mode != "readonly_nav" && mode != "full_guarded") ||
      rotate_seq > kMaxSafeInteger) {
    return false;
  }
  bool control = false;
  const auto updated = count_chars(updated_at, control);
  if (!updated || *updated < 1 || *updated > 64) {
    return false;
  }
  const auto actor_chars = count_chars(actor, control);
  return actor_chars && *actor_chars >= 1 && *actor_chars <= 40 && !control;
}

framework::Converted<ControlPolicyInput> input_from_js(const framework::Value& value) {
  if (!value.is_object()) {
    return tl::unexpected(std::string("expected an object"));
  }
  const auto& object = value.as_object();
  ControlPolicyInput input;
  auto mode = required<std::string>(object, "mode", framework::to_string_arg);
  if (!mode) {
    return tl::unexpected(mode.error());
  }
  auto seq = required<std::uint64_t>(object, "rotateSeq", framework::to_u64_arg);
  if (!seq) {
    return tl::unexpected(seq.error());
  }
  auto actor = required<std::string>(object, "actor", framework::to_string_arg);
  if (!actor) {
    return tl::unexpected(actor.error());
  }
  input.mode = std::move(*mode);
  input.rotate_seq = *seq;
  input.actor = std::move(*actor);
  if (auto it = object.find("updatedAt"); it != object.end() && !it->second.is_undefined()) {
    auto updated = framework::to_string_arg(it->second);
    if (!updated) {
      return tl::unexpected(updated.error());
    }
    input.updated_at = std::move(*updated);
  }
  return input;
}

base::Result<ControlPolicy> try_from(ControlPolicyInput input) {
  ControlPolicy policy;
  policy.version = 1;
  policy.mode = std::move(input.mode);
  policy.rotate_seq = input.rotate_seq;
  policy.updated_at = input.updated_at ? std::move(*input.updated_at) : timestamp();
  policy.actor = std::move(input.actor);
  if (!policy.valid()) {
    return base::fail(errors::kInvalidParams);
  }
  return policy;
}

std::string to_file_text(const ControlPolicy& policy) {
  base::OrderedJson doc = base::OrderedJson::object();
  doc["version"] = policy.version;
  doc["mode"] = policy.mode;
  doc["rotateSeq"] = policy.rotate_seq;
  doc["updatedAt"] = policy.updated_at;
  doc["actor"] = policy.actor;
  return base::dump_compact(doc);
}

base::Json serialize(const ControlPolicy& policy) {
  return {{"actor", policy.actor},
          {"mode", policy.mode},
          {"rotateSeq", policy.rotate_seq},
          {"updatedAt", policy.updated_at},
          {"version", policy.version}};
}

framework::Value to_js(const ControlPolicy& policy) {
  using framework::Value;
  return framework::OrderedObject{{{"version", Value(static_cast<double>(policy.version))},
                                   {"mode", Value(policy.mode)},
                                   {"rotateSeq", Value(static_cast<double>(policy.rotate_seq))},
                                   {"updatedAt", Value(policy.updated_at)},
                                   {"actor", Value(policy.actor)}}};
}

base::Result<ControlPolicy> from_json(const base::Json& json) {
  static const char* const kKeys[] = {"version", "mode", "rotateSeq", "updatedAt", "actor"};
  const base::Json* fields[5] = {};
  if (json.is_object()) {
    if (json.size() != 5) {
      return invalid();
    }
    for (int i = 0; i < 5; ++i) {
      auto it = json.find(kKeys[i]);
      if (it == json.end()) {
        return invalid();
      }
      fields[i] = &*it;
    }
  } else if (json.is_array() && json.size() == 5) {
    for (std::size_t i = 0; i < 5; ++i) {
      fields[i] = &json[i];
    }
  } else {
    return invalid();
  }
  const auto version = base::exact_u32(*fields[0]);
  const auto seq = base::exact_u64(*fields[2]);
  if (!version || !fields[0]->is_number_integer() || !seq || !fields[2]->is_number_integer() ||
      !fields[1]->is_string() || !fields[3]->is_string() || !fields[4]->is_string()) {
    return invalid();
  }
  return ControlPolicy{*version, fields[1]->get<std::string>(), *seq, fields[3]->get<std::string>(),
                       fields[4]->get<std::string>()};
}

base::Result<ControlPolicy> parse_file(std::string_view text) {
  base::JsonLimits limits;
  limits.max_depth = 8;
  auto json = base::parse_json_strict(text, limits);
  if (!json) {
    return invalid();
  }
  return from_json(*json);
}

}  // namespace quillmere::control::policy
