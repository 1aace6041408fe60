#pragma once
// The install request: decoding with every rule a request must meet before a run starts, and
// the SSH command line and child environment built from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quillmere::ssh_install {

inline constexpr std::uint64_t kDefaultTimeoutMs = 300000;
inline constexpr const char* kSshProgram = "/usr/bin/ssh";

struct Request {
  std::string id;
  std::string host;
  std::optional<std::string> user;
  std::optional<std::uint16_t> port;
  std::optional<std::string> identity;
  std::string command;
  std::string marker;
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
};

// Decodes an object with exactly the known members, or an array of exactly eight values in
// the order id, host, user, port, identity, command, marker, timeoutMs. JSON null counts as
// absent for optional members and as a wrong type for required ones. Every failure is
// "invalid_request" (the detail names the member). Any thread.
[[nodiscard]] base::Result<Request> decode_request(const base::Json& value);

// The rules of single members, shared with the other entry points of the class.
bool is_valid_run_id(std::string_view id);
bool is_valid_installer_command(std::string_view command);
bool is_valid_marker(std::string_view marker);

// argv of the SSH client, program first. The remote command is one argument that prints the
// marker and then runs the installer; the member rules keep it free of shell syntax.
std::vector<std::string> ssh_command_line(const Request& request,
                                          std::string_view program = kSshProgram);

// The child's environment from `environ`-style entries: SSH_ASKPASS and DISPLAY removed,
// SSH_ASKPASS_REQUIRE set to "never" (so the client only ever asks on its terminal).
std::vector<std::string> child_environment(const char* const* parent);

}  // namespace quillmere::ssh_install
