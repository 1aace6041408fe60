#include "src/ssh_install/request.hpp"

#include <array>
#include <cstring>

#include "platform/base/utf8.hpp"
#include "src/ssh_install/errors.hpp"

namespace quillmere::ssh_install {
namespace {

constexpr std::string_view kCommandPrefix = "/usr/local/bin/quillmere-enterprise-install https://";
constexpr std::string_view kMarkerPrefix = "__QUILLMERE_SSH_READY_";
constexpr std::size_t kMaxCommandBytes = 2048;
constexpr std::size_t kMaxIdentityUnits = 512;

constexpr std::array<std::string_view, 8> kMembers = {"id",       "host",    "user",   "port",
                                                      "identity", "command", "marker", "timeoutMs"};

bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// 1..max bytes, each alphanumeric or one of `extra`.
bool charset_ok(std::string_view text, std::size_t max, std::string_view extra) {
  if (text.empty() || text.size() > max) {
    return false;
  }
  for (char c : text) {
    if (!is_alnum(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool is_valid_host(std::string_view host) {
  return charset_ok(host, 253, "._:[]-") && host.front() != '-';
}

bool is_valid_user(std::string_view user) {
  return charset_ok(user, 64, "._-") && user.front() != '-';
}

bool is_valid_identity(std::string_view identity) {
  if (identity.empty() || identity.front() == '-') {
    return false;
  }
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < identity.size();) {
    std::optional<char32_t> c = base::decode_utf8_at(identity, pos);
    if (!c || base::is_control_char(*c)) {
      return false;
    }
    units += *c > 0xFFFF ? 2 : 1;  // UTF-16 code units
  }
  if (units > kMaxIdentityUnits) {
    return false;
  }
  // A path or key name only: refuse anything that looks like pasted key material.
  std::string upper(identity);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return upper.find("PRIVATE KEY") == std::string::npos;
}

using Fail = tl::unexpected<base::Error>;

Fail refuse(std::string_view member) {
  return base::fail(errors::kInvalidRequest, std::string(member));
}

// A member that must be a string meeting `rule`.
base::Result<std::string> string_member(const base::Json& v, std::string_view name,
                                        bool (*rule)(std::string_view)) {
  if (!v.is_string()) {
    return refuse(name);
  }
  const auto& text = v.get_ref<const std::string&>();
  if (!rule(text)) {
    return refuse(name);
  }
  return text;
}

base::Result<std::optional<std::string>> optional_string(const base::Json* v, std::string_view name,
                                                         bool (*rule)(std::string_view)) {
  if (v == nullptr || v->is_null()) {
    return std::optional<std::string>();
  }
  auto text = string_member(*v, name, rule);
  if (!text) {
    return Fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

// Fills `request` from the eight slots (nullptr = not given), in declaration order.
base::Status fill(Request& request, const std::array<const base::Json*, 8>& slot) {
  for (std::size_t i : {0u, 1u, 5u, 6u}) {
    if (slot[i] == nullptr) {
      return refuse(kMembers[i]);
    }
  }
  auto id = string_member(*slot[0], "id", is_valid_run_id);
  auto host = string_member(*slot[1], "host", is_valid_host);
  auto user = optional_string(slot[2], "user", is_valid_user);
  auto identity = optional_string(slot[4], "identity", is_valid_identity);
  auto command = string_member(*slot[5], "command", is_valid_installer_command);
  auto marker = string_member(*slot[6], "marker", is_valid_marker);
  for (const base::Error* e :
       {id ? nullptr : &id.error(), host ? nullptr : &host.error(), user ? nullptr : &user.error(),
        identity ? nullptr : &identity.error(), command ? nullptr : &command.error(),
        marker ? nullptr : &marker.error()}) {
    if (e != nullptr) {
      return Fail(*e);
    }
  }
  request.id = std::move(*id);
  request.host = std::move(*host);
  request.user = std::move(*user);
  request.identity = std::move(*identity);
  request.command = std::move(*command);
  request.marker = std::move(*marker);
  if (slot[3] != nullptr && !slot[3]->is_null()) {
    std::optional<std::uint64_t> port = base::exact_u64(*slot[3]);
    if (!port || *port < 1 || *port > 65535) {
      return refuse("port");
    }
    request.port = static_cast<std::uint16_t>(*port);
  }
  if (slot[7] != nullptr && !slot[7]->is_null()) {
    std::optional<std::uint64_t> timeout = base::exact_u64(*slot[7]);
    if (!timeout || *timeout < 1000 || *timeout > 300000) {
      return refuse("timeoutMs");
    }
    request.timeout_ms = *timeout;
  }
  return {};
}

}  // namespace

bool is_valid_run_id(std::string_view id) {
  return charset_ok(id, 64, "_.:-");
}

bool is_valid_installer_command(std::string_view command) {
  if (command.size() > kMaxCommandBytes || !command.starts_with(kCommandPrefix)) {
    return false;
  }
  std::string_view rest = command.substr(kCommandPrefix.size());
  std::size_t split = rest.find("/i/");
  if (split == std::string_view::npos) {
    return false;
  }
  return charset_ok(rest.substr(0, split), 2048, "._:-") && rest.substr(split + 3).size() >= 32 &&
         charset_ok(rest.substr(split + 3), 128, "_-");
}

bool is_valid_marker(std::string_view marker) {
  if (marker.size() != 40 || !marker.starts_with(kMarkerPrefix) || !marker.ends_with("__")) {
    return false;
  }
  for (char c : marker.substr(kMarkerPrefix.size(), 16)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

base::Result<Request> decode_request(const base::Json& value) {
  std::array<const base::Json*, 8> slot{};
  if (value.is_array()) {
    if (value.size() != kMembers.size()) {
      return refuse("array length");
    }
    for (std::size_t i = 0; i < slot.size(); ++i) {
      slot[i] = &value[i];
    }
  } else if (value.is_object()) {
    // Keys of a decoded object are unique already; only unknown names remain to refuse.
    for (const auto& [key, member] : value.items()) {
      std::size_t i = 0;
      while (i < kMembers.size() && kMembers[i] != key) {
        ++i;
      }
      if (i == kMembers.size()) {
        return refuse(key);
      }
      slot[i] = &member;
    }
  } else {
    return refuse("request");
  }
  Request request;
  if (auto status = fill(request, slot); !status) {
    return Fail(status.error());
  }
  return request;
}

std::vector<std::string> ssh_command_line(const Request& request, std::string_view program) {
  std::vector<std::string> argv = {
      std::string(program), "-o", "BatchMode=no", "-o", "ConnectTimeout=15", "-o",
      "StrictHostKeyChecking=yes", "-o", "NumberOfPasswordPrompts=3", "-o",
      "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3",
      // OpenSSH outside macOS refuses UseKeychain unless told to
      // skip it; IgnoreUnknown must come first to apply to it.
      "-o", "IgnoreUnknown=UseKeychain", "-o", "UseKeychain=no", "-tt"};
  if (request.port) {
    argv.insert(argv.end(), {"-p", std::to_string(*request.port)});
  }
  if (request.user) {
    argv.insert(argv.end(), {"-l", *request.user});
  }
  if (request.identity) {
    argv.insert(argv.end(), {"-i", *request.identity, "-o", "IdentitiesOnly=yes"});
  }
  argv.insert(argv.end(), {"--", request.host, "echo " + request.marker + "; " + request.command});
  return argv;
}

std::vector<std::string> child_environment(const char* const* parent) {
  std::vector<std::string> env;
  for (const char* const* p = parent; p != nullptr && *p != nullptr; ++p) {
    std::string_view entry(*p);
    std::string_view name = entry.substr(0, entry.find('='));
    if (name == "SSH_ASKPASS" || name == "DISPLAY" || name == "SSH_ASKPASS_REQUIRE") {
      continue;
    }
    env.emplace_back(entry);
  }
  env.emplace_back("SSH_ASKPASS_REQUIRE=never");
  return env;
}

}  // namespace quillmere::ssh_install
