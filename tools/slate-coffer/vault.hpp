#pragma once
// The command line and value forms of slate-coffer, apart from any I/O so they can be tested
// and fuzzed on their own.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"

namespace quillmere::slate_coffer {

inline constexpr std::string_view SERVICE = "cn.quillmere.slate.slate-login";
inline constexpr std::size_t LINE_BUFFER_BYTES = 4096;
inline constexpr std::size_t MAX_TOKEN_NAME = 64;

enum class Mode { token, privacy };
enum class Operation { read, write, remove, unknown };

struct Command {
  Mode mode = Mode::token;
  Operation operation = Operation::unknown;
  std::string account;
};

// The command from argv[1..]: one or two arguments. nullopt for a wrong count, a bad or missing
// name; an unknown command in token mode parses with Operation::unknown, refused only after
// the keychain was opened.
std::optional<Command> parse_command(std::span<const std::string_view> args);

// "<prefix>" then letters, digits, "_" or "-"; 5 to 4094 bytes in all.
bool is_token_form(std::string_view value, std::string_view prefix);
// 16 to 128 letters, digits, "_" or "-".
bool is_privacy_form(std::string_view value);
bool is_value_form(Mode mode, std::string_view value, std::string_view token_prefix);

// The value of one line read into a LINE_BUFFER_BYTES buffer (at most LINE_BUFFER_BYTES - 1
// bytes of `line`, as read): the bytes before the first newline, if the newline was read, no
// NUL byte precedes it and the value has the mode's form. nullopt otherwise.
std::optional<std::string_view> value_of_line(std::string_view line, Mode mode,
                                              std::string_view token_prefix);

}  // namespace quillmere::slate_coffer
