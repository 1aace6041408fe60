#include "src/ssh_install/lines.hpp"

#include "platform/base/ascii.hpp"
#include "platform/base/utf8.hpp"

namespace quillmere::ssh_install {

std::vector<std::string> LineCollector::feed(base::ByteView bytes) {
  std::vector<std::string> lines;
  for (std::uint8_t b : bytes) {
    if (b == '\n') {
      lines.push_back(finish_line(buffer_));
      buffer_.clear();
    } else if (buffer_.size() < kMaxLineBytes) {
      buffer_.push_back(static_cast<char>(b));
    }
  }
  return lines;
}

std::optional<std::string> LineCollector::take_rest() {
  if (buffer_.empty()) {
    return std::nullopt;
  }
  std::string line = finish_line(buffer_);
  buffer_.clear();
  return line;
}

std::string LineCollector::finish_line(std::string_view raw) {
  std::string line = base::replace_invalid_utf8(raw);
  while (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

std::optional<PromptKind> classify_terminal_text(base::ByteView bytes) {
  const std::string text = base::ascii_lower(base::replace_invalid_utf8(base::as_text(bytes)));
  if (base::trim_unicode_white_space(text).empty()) {
    return std::nullopt;
  }
  // Host-key questions are never answered from here: the client is told to refuse unknown keys.
  if (text.find("(yes/no") != std::string::npos || text.find("fingerprint") != std::string::npos) {
    return std::nullopt;
  }
  if (text.find("passphrase") != std::string::npos) {
    return PromptKind::passphrase;
  }
  return PromptKind::password;
}

}  // namespace quillmere::ssh_install
