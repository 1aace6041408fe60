#include "tools/slate-coffer/vault.hpp"

#include <algorithm>

namespace quillmere::slate_coffer {
namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool all_word_chars(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_word_char);
}

Operation operation_of(std::string_view command, std::string_view suffix) {
  for (auto [word, op] : {std::pair{"read", Operation::read}, std::pair{"write", Operation::write},
                          std::pair{"delete", Operation::remove}}) {
    if (command == std::string(word) + std::string(suffix)) {
      return op;
    }
  }
  return Operation::unknown;
}

}  // namespace

std::optional<Command> parse_command(std::span<const std::string_view> args) {
  if (args.empty() || args.size() > 2) {
    return std::nullopt;
  }
  std::optional<std::string_view> name;
  if (args.size() == 2) {
    name = args[1];
  }
  Operation privacy_op = operation_of(args[0], "-privacy");
  if (privacy_op != Operation::unknown) {
    if (name != "device_id" && name != "signing_key") {
      return std::nullopt;
    }
    return Command{Mode::privacy, privacy_op, "privacy." + std::string(*name)};
  }
  Command command{Mode::token, operation_of(args[0], ""), "slate.token"};
  if (name) {
    if (name->empty() || name->size() > MAX_TOKEN_NAME || !all_word_chars(*name)) {
      return std::nullopt;
    }
    command.account += "." + std::string(*name);
  }
  return command;
}

bool is_token_form(std::string_view value, std::string_view prefix) {
  return value.size() >= 5 && value.size() <= LINE_BUFFER_BYTES - 2 && value.starts_with(prefix) &&
         prefix.size() == 4 && all_word_chars(value.substr(prefix.size()));
}

bool is_privacy_form(std::string_view value) {
  return value.size() >= 16 && value.size() <= 128 && all_word_chars(value);
}

bool is_value_form(Mode mode, std::string_view value, std::string_view token_prefix) {
  return mode == Mode::privacy ? is_privacy_form(value) : is_token_form(value, token_prefix);
}

std::optional<std::string_view> value_of_line(std::string_view line, Mode mode,
                                              std::string_view token_prefix) {
  line = line.substr(0, std::min(line.size(), LINE_BUFFER_BYTES - 1));
  std::size_t newline = line.find('\n');
  if (newline == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view value = line.substr(0, newline);
  if (value.find('\0') != std::string_view::npos || !is_value_form(mode, value, token_prefix)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace quillmere::slate_coffer
