#include "tools/slate-coffer/vault.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillmere::slate_coffer {
namespace {

TEST(VaultCommand, ChoosesModeAndAccount) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<std::string> account;
    Mode mode = Mode::token;
    Operation op = Operation::read;
  };
  const std::string n64(64, 'n');
  const std::string n65(65, 'n');
  const std::vector<Case> cases = {
      {{"read"}, "slate.token"},
      {{"write", "a_b-9"}, "slate.token.a_b-9", Mode::token, Operation::write},
      {{"delete", n64}, "slate.token." + n64, Mode::token, Operation::remove},
      {{"list"}, "slate.token", Mode::token, Operation::unknown},
      {{"read-privacy", "device_id"}, "privacy.device_id", Mode::privacy},
      {{"delete-privacy", "signing_key"}, "privacy.signing_key", Mode::privacy, Operation::remove},
      {{}, std::nullopt},
      {{"read", "a", "b"}, std::nullopt},
      {{"read", ""}, std::nullopt},
      {{"read", n65}, std::nullopt},
      {{"read", "a/b"}, std::nullopt},
      {{"read-privacy"}, std::nullopt},
      {{"write-privacy", "other"}, std::nullopt},
      {{"read-privacy", "device_id\n"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : std::string(c.args[0]));
    auto command = parse_command(c.args);
    ASSERT_EQ(command.has_value(), c.account.has_value());
    if (command) {
      EXPECT_EQ(command->account, *c.account);
      EXPECT_EQ(command->mode, c.mode);
      EXPECT_EQ(command->operation, c.op);
    }
  }
}

TEST(VaultValue, LineMustEndInsideTheBufferAndMatchTheForm) {
  struct Case {
    const char* name;
    std::string line;
    Mode mode;
    std::optional<std::string> value;
  };
  const std::string longest = "abc_" + std::string(4090, 'z');
  const std::vector<Case> cases = {
      {"token", "abc_x\nrest", Mode::token, "abc_x"},
      {"longest token", longest + "\n", Mode::token, longest},
      {"newline past the buffer", longest + "z\n", Mode::token, std::nullopt},
      {"prefix only", "abc_\n", Mode::token, std::nullopt},
      {"wrong prefix", "abd_x\n", Mode::token, std::nullopt},
      {"no newline", "abc_x", Mode::token, std::nullopt},
      {"carriage return", "abc_x\r\n", Mode::token, std::nullopt},
      {"NUL", std::string("abc_x\0y\n", 8), Mode::token, std::nullopt},
      {"privacy 16", std::string(16, 'p') + "\n", Mode::privacy, std::string(16, 'p')},
      {"privacy 128", std::string(128, 'p') + "\n", Mode::privacy, std::string(128, 'p')},
      {"privacy 15", std::string(15, 'p') + "\n", Mode::privacy, std::nullopt},
      {"privacy 129", std::string(129, 'p') + "\n", Mode::privacy, std::nullopt},
      {"privacy dot", std::string(16, 'p') + ".\n", Mode::privacy, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = value_of_line(c.line, c.mode, "abc_");
    ASSERT_EQ(value.has_value(), c.value.has_value());
    if (value) {
      EXPECT_EQ(*value, *c.value);
    }
  }
}

}  // namespace
}  // namespace quillmere::slate_coffer
