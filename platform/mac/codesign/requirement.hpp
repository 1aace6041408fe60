#pragma once
// Code requirements, the small language a checker uses to say which signed code it accepts:
// clauses joined by " and ", each one of
//   anchor apple generic                        signed under the build's anchor key
//   identifier "ID"                             the code's identifier is ID
//   certificate leaf[subject.OU] = "TEAM"       the signing team is TEAM
// A clause may appear once. The binary form is the canonical text (clauses in the order above).

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/mac/codesign/seal.hpp"

namespace mac::codesign {

inline constexpr std::size_t MAX_REQUIREMENT_TEXT = 1024;

// The identity of one executable of a verified bundle: the bundle id for its main executable,
// the file name for any other.
struct CodeIdentity {
  std::string identifier;
  std::string team_id;
  std::string bundle_dir;  // the bundle that holds the code
  std::string path;        // the executable's path
};

struct Requirement {
  bool anchored = false;
  std::optional<std::string> identifier;
  std::optional<std::string> team_id;

  // Verified code always carries the anchor, so only identifier and team can fail.
  bool satisfied_by(const CodeIdentity& code) const;
  std::string text() const;
  base::Bytes binary() const {
    const std::string t = text();
    return base::Bytes(t.begin(), t.end());
  }
};

// "requirement_invalid" for anything outside the language, an empty or quoted value holding
// '"' or a control character, or a text longer than MAX_REQUIREMENT_TEXT.
[[nodiscard]] base::Result<Requirement> compile_requirement(std::string_view text);

// The requirement that names exactly this code: anchor, identifier and team.
Requirement designated_requirement(const CodeIdentity& code);

// The identity of `exe_path` inside `seal`'s bundle at `bundle_dir`, or "not_in_bundle" when the
// path is not an executable of that bundle's "Contents/MacOS".
[[nodiscard]] base::Result<CodeIdentity> identity_in_bundle(const Seal& seal,
                                                            std::string_view bundle_dir,
                                                            std::string_view exe_path);

}  // namespace mac::codesign
