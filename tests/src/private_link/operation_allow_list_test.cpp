#include "src/private_link/operation_allow_list.hpp"

#include <gtest/gtest.h>

namespace quillmere::private_link {
namespace {

const std::optional<std::string_view> kProjects[] = {
    std::nullopt, "@remote-desktop", "@Remote-desktop", "@remote-desktop ", "team-a", "",
};

std::string outcome(std::string_view operation, std::optional<std::string_view> project) {
  auto r = validate_operation_for_project(operation, project);
  return r ? "ok" : r.error().code;
}

TEST(OperationAllowList, BusinessOperationsPassInEveryProject) {
  for (const char* op : {"chat.send", "chat.list", "chat.sync", "chat.cancel", "chat.history",
                         "session.ping", "session.status", "session.resume"}) {
    for (const auto& project : kProjects) {
      SCOPED_TRACE(std::string(op) + " in " + std::string(project.value_or("(none)")));
      EXPECT_EQ(outcome(op, project), "ok");
    }
  }
}

TEST(OperationAllowList, RemoteOperationsPassOnlyInTheRemoteDesktopProject) {
  for (const char* op : {"remote.start", "remote.input", "remote.list_displays",
                         "remote.select_display", "remote.set_view_only", "remote.displays",
                         "remote.paused", "remote.resumed", "remote.end"}) {
    for (const auto& project : kProjects) {
      SCOPED_TRACE(std::string(op) + " in " + std::string(project.value_or("(none)")));
      EXPECT_EQ(outcome(op, project),
                project == "@remote-desktop" ? "ok" : "operation_not_allowed");
    }
  }
}

// The outcome of these does not depend on the project.
TEST(OperationAllowList, RefusalsNameTheFirstRuleBroken) {
  const std::string long_ssh = "ssh." + std::string(61, 'a');
  struct Case {
    std::string operation;
    std::string expected;
  };
  const Case cases[] = {
      {"remote.inputs", "operation_not_allowed"},
      {"remote.", "operation_not_allowed"},
      {"remote.Start", "operation_not_allowed"},
      {"Chat.send", "operation_not_allowed"},
      {"SESSION.PING", "operation_not_allowed"},
      {"fs", "operation_not_allowed"},
      {"sshd.start", "operation_not_allowed"},
      {"network.up", "operation_not_allowed"},
      {"\xef\xbc\xa6\xef\xbc\xb3.read", "operation_not_allowed"},  // full-width F and S
      {std::string(64, 'a'), "operation_not_allowed"},
      {"ssh.connect", "operation_forbidden"},
      {"SSH.connect", "operation_forbidden"},
      {"Fs.read", "operation_forbidden"},
      {"PROCESS.kill", "operation_forbidden"},
      {"fs.", "operation_forbidden"},
      {"net.", "operation_forbidden"},
      {"shell.run", "operation_forbidden"},
      {"exec.spawn", "operation_forbidden"},
      {"proxy.open", "operation_forbidden"},
      {"System.reboot", "operation_forbidden"},
      {"ssh." + std::string(60, 'a'), "operation_forbidden"},
      {"", "invalid_operation"},
      {long_ssh, "invalid_operation"},
      {" chat.send", "invalid_operation"},
      {"chat.send ", "invalid_operation"},
      {"chat.send\t", "invalid_operation"},
      {"chat.send\xc2\x85", "invalid_operation"},
      {"chat.send\xc2\xa0", "invalid_operation"},  // no-break space
      {"chat\t.send", "invalid_operation"},
      {"chat.\nsend", "invalid_operation"},
      {std::string("chat.send\0", 10), "invalid_operation"},
      {"chat.\x7fsend", "invalid_operation"},
      {"chat.send\xff", "invalid_operation"},
  };
  for (const auto& c : cases) {
    for (const auto& project : kProjects) {
      SCOPED_TRACE(c.operation + " in " + std::string(project.value_or("(none)")));
      EXPECT_EQ(outcome(c.operation, project), c.expected);
    }
  }
}

}  // namespace
}  // namespace quillmere::private_link
