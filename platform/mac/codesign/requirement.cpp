#include "platform/mac/codesign/requirement.hpp"

#include <algorithm>

#include "platform/mac/codesign/errors.hpp"

namespace mac::codesign {
namespace {

constexpr std::string_view ANCHOR_CLAUSE = "anchor apple generic";
constexpr std::string_view IDENTIFIER_PREFIX = "identifier ";
constexpr std::string_view TEAM_PREFIX = "certificate leaf[subject.OU] = ";
constexpr std::string_view AND = " and ";

base::Error invalid(std::string detail) {
  return {errors::kRequirementInvalid, std::move(detail)};
}

// A double-quoted value without quotes, backslashes or control characters inside.
std::optional<std::string> quoted(std::string_view text) {
  if (text.size() < 3 || text.front() != '"' || text.back() != '"') {
    return std::nullopt;
  }
  std::string_view inner = text.substr(1, text.size() - 2);
  const bool plain = std::none_of(inner.begin(), inner.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
  return plain ? std::optional<std::string>(inner) : std::nullopt;
}

base::Status add_clause(Requirement& out, std::string_view clause) {
  if (clause == ANCHOR_CLAUSE) {
    if (out.anchored) {
      return base::fail(invalid("anchor given twice"));
    }
    out.anchored = true;
    return {};
  }
  std::optional<std::string>* slot = nullptr;
  std::string_view value;
  if (clause.starts_with(IDENTIFIER_PREFIX)) {
    slot = &out.identifier;
    value = clause.substr(IDENTIFIER_PREFIX.size());
  } else if (clause.starts_with(TEAM_PREFIX)) {
    slot = &out.team_id;
    value = clause.substr(TEAM_PREFIX.size());
  } else {
    return base::fail(invalid("unknown clause: " + std::string(clause)));
  }
  auto text = quoted(value);
  if (!text || slot->has_value()) {
    return base::fail(invalid("bad or repeated value in: " + std::string(clause)));
  }
  *slot = std::move(text);
  return {};
}

}  // namespace

bool Requirement::satisfied_by(const CodeIdentity& code) const {
  return (!identifier || *identifier == code.identifier) && (!team_id || *team_id == code.team_id);
}

std::string Requirement::text() const {
  std::string out;
  auto append = [&out](std::string_view clause) {
    if (!out.empty()) {
      out += AND;
    }
    out += clause;
  };
  if (anchored) {
    append(ANCHOR_CLAUSE);
  }
  if (identifier) {
    append(std::string(IDENTIFIER_PREFIX) + "\"" + *identifier + "\"");
  }
  if (team_id) {
    append(std::string(TEAM_PREFIX) + "\"" + *team_id + "\"");
  }
  return out;
}

base::Result<Requirement> compile_requirement(std::string_view text) {
  if (text.empty() || text.size() > MAX_REQUIREMENT_TEXT) {
    return base::fail(invalid("empty or longer than " + std::to_string(MAX_REQUIREMENT_TEXT)));
  }
  Requirement requirement;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(AND, start);
    std::string_view clause =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (auto added = add_clause(requirement, clause); !added) {
      return base::fail(added.error());
    }
    if (end == std::string_view::npos) {
      return requirement;
    }
    start = end + AND.size();
  }
}

Requirement designated_requirement(const CodeIdentity& code) {
  return {true, code.identifier, code.team_id};
}

base::Result<CodeIdentity> identity_in_bundle(const Seal& seal, std::string_view bundle_dir,
                                              std::string_view exe_path) {
  const std::string prefix = std::string(bundle_dir) + "/Contents/";
  if (!exe_path.starts_with(prefix)) {
    return base::fail(errors::kNotInBundle, std::string(exe_path));
  }
  const std::string relative(exe_path.substr(prefix.size()));
  const bool is_executable =
      relative.starts_with("MacOS/") && relative.find('/', 6) == std::string::npos;
  const bool sealed = std::any_of(seal.files.begin(), seal.files.end(), [&](const auto& f) {
    return f.path == relative && f.kind == FileKind::file;
  });
  if (!is_executable || !sealed) {
    return base::fail(errors::kNotInBundle, std::string(exe_path));
  }
  // Only the main executable speaks for the bundle; a helper beside it is known by its name.
  std::string identifier = relative == seal.identity.main_executable
                               ? seal.identity.bundle_id
                               : relative.substr(relative.rfind('/') + 1);
  return CodeIdentity{std::move(identifier), seal.identity.team_id, std::string(bundle_dir),
                      std::string(exe_path)};
}

}  // namespace mac::codesign
