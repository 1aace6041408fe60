#pragma once
// URL values as the player takes them: either a file URL made from a local path, or an
// absolute URL parsed from text.

#include <optional>
#include <string>
#include <string_view>

namespace mac::av {

class Url {
 public:
  // Nullopt unless `text` is an absolute URL (RFC 3986 §3): a scheme (a letter, then letters,
  // digits, "+", "-", "."), ":", then only characters of the URI set (RFC 3986 §2; no space, no
  // control or non-ASCII byte), with every "%" starting a two-digit hexadecimal escape.
  static std::optional<Url> parse(std::string_view text);

  // A file URL for `path` (taken as it is; never fails).
  static Url file(std::string path);

  bool is_file() const { return file_; }
  // The local path of a file URL; empty otherwise.
  const std::string& path() const { return file_ ? text_ : empty_; }
  // The URL text ("file://" and the path for file URLs).
  std::string absolute_string() const { return file_ ? "file://" + text_ : text_; }
  // What the playback engine is given: the path of a file URL, else the text.
  const std::string& location() const { return text_; }

 private:
  Url(std::string text, bool file) : text_(std::move(text)), file_(file) {}

  std::string text_;
  bool file_ = false;
  static inline const std::string empty_;
};

}  // namespace mac::av
