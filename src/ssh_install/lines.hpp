#pragma once
// What the run makes of the bytes its SSH client writes: output split into bounded lines, and
// terminal text sorted into password prompts and text to ignore. No I/O here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.hpp"

namespace quillmere::ssh_install {

// Collects one output stream into lines. A line feed completes a line; bytes past the first
// 8192 of a line are dropped up to its line feed.
class LineCollector {
 public:
  static constexpr std::size_t kMaxLineBytes = 8192;

  // Appends `bytes` and returns the lines they completed, as `finish_line` gives them.
  std::vector<std::string> feed(base::ByteView bytes);

  // The unterminated rest as a last line, or nothing when the buffer is empty; empties it.
  std::optional<std::string> take_rest();

  // A raw line as it is reported: invalid UTF-8 replaced by U+FFFD, trailing CRs removed
  // (a remote terminal ends lines with CR LF).
  static std::string finish_line(std::string_view raw);

 private:
  std::string buffer_;  // at most kMaxLineBytes
};

enum class PromptKind { password, passphrase };

inline const char* prompt_kind_name(PromptKind kind) {
  return kind == PromptKind::passphrase ? "passphrase" : "password";
}

// Classifies text the client wrote on its terminal: nothing for blank text and for host-key
// questions ("(yes/no", "fingerprint"), else a passphrase or password prompt.
std::optional<PromptKind> classify_terminal_text(base::ByteView text);

}  // namespace quillmere::ssh_install
