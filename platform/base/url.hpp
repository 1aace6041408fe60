#pragma once
// Absolute URL values (RFC 3986 §3): parsed once, kept as written, with component access. The
// one parser of URL text; URL sessions and the media player both take it. Only ASCII text of
// the URI character set is accepted; a "%" must start a well-formed escape.
//
//   auto u = Url::parse("https://User@Example.com:8443/a%20b?q#f");
//   u->host() == "Example.com"; u->port() == 8443; u->user() == "User";
//   u->path() == "/a b"; u->percent_encoded_path() == "/a%20b"; u->query() == "q"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class Url {
 public:
  // Nullopt unless `text` is an absolute URL: a scheme (a letter, then letters, digits, "+",
  // "-", "."), ":", and the rest. With "//" an authority follows, whose port (if any) must be
  // decimal and at most 65535, and whose host may be a bracketed IP literal.
  static std::optional<Url> parse(std::string_view text);

  // The text as given.
  const std::string& absolute_string() const { return text_; }

  // The scheme as written (not lower-cased).
  const std::string& scheme() const { return scheme_; }
  // The host as written, without the brackets of an IP literal; absent without an authority
  // or with an empty host.
  const std::optional<std::string>& host() const { return host_; }
  // The explicit port; absent when none is written (also for an empty "host:").
  const std::optional<std::uint16_t>& port() const { return port_; }
  // The user name and password of the authority's user information, percent-decoded.
  const std::optional<std::string>& user() const { return user_; }
  const std::optional<std::string>& password() const { return password_; }
  // The path percent-decoded; empty when the URL has none ("https://h" has "", "https://h/"
  // has "/").
  std::string path() const;
  const std::string& percent_encoded_path() const { return path_; }
  // Query and fragment as written, without "?" and "#"; absent when not written.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// "%XX" escapes replaced by their bytes; the text must be well-formed (as Url guarantees).
std::string percent_decode(std::string_view text);

}  // namespace base
