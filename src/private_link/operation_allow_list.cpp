#include "src/private_link/operation_allow_list.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "platform/base/ascii.hpp"
#include "platform/base/utf8.hpp"
#include "src/private_link/errors.hpp"

namespace quillmere::private_link {
namespace {

constexpr std::size_t kMaxOperationBytes = 64;

// Families the link never carries, whatever the project: file system, shell, execution, proxy,
// network, system, process and SSH operations.
constexpr std::array<std::string_view, 8> kForbiddenPrefixes = {
    "fs.", "shell.", "exec.", "proxy.", "net.", "system.", "process.", "ssh.",
};

constexpr std::array<std::string_view, 8> kBusinessOperations = {
    "chat.send",    "chat.list",    "chat.sync",      "chat.cancel",
    "chat.history", "session.ping", "session.status", "session.resume",
};

constexpr std::array<std::string_view, 9> kRemoteDesktopOperations = {
    "remote.start",          "remote.input",         "remote.list_displays",
    "remote.select_display", "remote.set_view_only", "remote.displays",
    "remote.paused",         "remote.resumed",       "remote.end",
};

// Only ASCII A-Z fold; every other byte, those of multi-byte characters included, must match.
bool starts_with_folded(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    const char c = text[i];
    if (base::ascii_lower(c) != lower_prefix[i]) {
      return false;
    }
  }
  return true;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

base::Status validate_operation_for_project(std::string_view operation,
                                            std::optional<std::string_view> project) {
  if (!base::no_control_chars(operation, kMaxOperationBytes)) {
    return base::fail(errors::kInvalidOperation);
  }
  for (const auto prefix : kForbiddenPrefixes) {
    if (starts_with_folded(operation, prefix)) {
      return base::fail(errors::kOperationForbidden, std::string(prefix));
    }
  }
  if (listed(kBusinessOperations, operation)) {
    return {};
  }
  if (project == kRemoteDesktopProject && listed(kRemoteDesktopOperations, operation)) {
    return {};
  }
  return base::fail(errors::kOperationNotAllowed);
}

}  // namespace quillmere::private_link
