#include "src/local_privacy/envelope.hpp"

#include <charconv>
#include <cmath>
#include <map>

#include "platform/base/crypto.hpp"
#include "platform/base/hex.hpp"
#include "src/local_privacy/errors.hpp"

namespace quillmere::local_privacy {
namespace {

bool is_removed(std::string_view key) {
  return key == "signature" || key == "command" || key == "cmd" || key == "action";
}

void append_double(double d, std::string& out) {
  char buffer[64];
  const double magnitude = std::fabs(d);
  const bool scientific = magnitude >= 1e16 || (magnitude < 1e-4 && d != 0);
  // Shortest digits that read back to the same double; the scientific form of to_chars already
  // writes the exponent with its sign and at least two digits (1e+16, 1.5e-07).
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, d,
                    scientific ? std::chars_format::scientific : std::chars_format::fixed);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  out.append(text);
  if (!scientific && text.find('.') == std::string_view::npos) {
    out.append(".0");
  }
}

}  // namespace

void canonical(const base::Json& value, std::string& out) {
  switch (value.type()) {
    case base::Json::value_t::object: {
      out += '{';
      bool first = true;
      // Json keeps its members in byte order of their keys already.
      for (const auto& [key, member] : value.items()) {
        out += first ? "" : ",";
        first = false;
        out += base::Json(key).dump();
        out += ':';
        canonical(member, out);
      }
      out += '}';
      return;
    }
    case base::Json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        out += i ? "," : "";
        canonical(value[i], out);
      }
      out += ']';
      return;
    }
    case base::Json::value_t::number_float:
      append_double(value.get<double>(), out);
      return;
    default:
      // Strings, integers, booleans and null: the library's compact form is the canonical one.
      out += value.dump();
      return;
  }
}

base::Result<std::string> sign_envelope(std::string_view envelope, std::string_view key) {
  if (key.empty()) {
    return base::fail(errors::kMissingKey);
  }
  auto parsed = base::parse_json_top_level(envelope);
  if (!parsed) {
    return base::fail(errors::kInvalidJson, parsed.error().code);
  }
  if (!parsed->members) {
    return base::fail(errors::kInvalidEnvelope);
  }
  base::Json object = base::Json::object();
  for (auto& member : *parsed->members) {
    if (!is_removed(member.key)) {
      object[member.key] = std::move(member.value);  // a later repeat wins
    }
  }
  std::string text;
  canonical(object, text);
  return base::hex_lower(base::hmac_sha256(base::as_bytes(key), base::as_bytes(text)));
}

}  // namespace quillmere::local_privacy
