#pragma once
// URL values as the player takes them: either a file URL made from a local path, or an
// absolute URL parsed from text.

#include <optional>
#include <string>
#include <string_view>

namespace mac::av {

class Url {
 public:
  // Nullopt unless `text` is an absolute URL as base::Url::parse accepts it (RFC 3986 §3): a
  // scheme, ":", only characters of the URI set with well-formed "%" escapes, and an authority
  // with one "@" at most and a decimal port up to 65535.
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
