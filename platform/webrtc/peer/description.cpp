#include "platform/webrtc/peer/description.hpp"

#include <charconv>

#include "platform/webrtc/peer/errors.hpp"
#include "platform/webrtc/peer/fingerprint.hpp"

namespace webrtc::peer {
namespace {

// Bounds what one description may make us hold; the ICE agent has its own limit too.
constexpr std::size_t kMaxCandidates = 64;
constexpr std::size_t kMaxLines = 1000;
constexpr std::size_t kMaxBytes = 65536;

tl::unexpected<base::Error> invalid(std::string detail) {
  return errors::error(errors::kSdpInvalid, std::move(detail));
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const std::size_t end = text.find(' ');
    if (end != 0) {
      words.push_back(text.substr(0, end));
    }
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return words;
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string_view> value_after(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) {
    return std::nullopt;
  }
  return line.substr(prefix.size());
}

// What one level (session or the application section) says about transport.
struct Level {
  std::optional<std::string> ufrag;
  std::optional<std::string> pwd;
  std::optional<std::string> fingerprint;  // first sha-256 value; others are ignored
  std::optional<std::string> other_fingerprint;
  std::optional<Setup> setup;
};

base::Status read_level_line(std::string_view line, Level& level) {
  if (auto v = value_after(line, "a=ice-ufrag:")) {
    level.ufrag = std::string(*v);
  } else if (auto p = value_after(line, "a=ice-pwd:")) {
    level.pwd = std::string(*p);
  } else if (auto f = value_after(line, "a=fingerprint:")) {
    if (parse_sha256_fingerprint(*f)) {
      level.fingerprint = level.fingerprint.value_or(std::string(*f));
    } else {
      level.other_fingerprint = std::string(*f);
    }
  } else if (auto s = value_after(line, "a=setup:")) {
    if (*s == "actpass") {
      level.setup = Setup::actpass;
    } else if (*s == "active") {
      level.setup = Setup::active;
    } else if (*s == "passive") {
      level.setup = Setup::passive;
    } else {
      return invalid("setup " + std::string(s->substr(0, 16)));
    }
  }
  return {};
}

}  // namespace

std::string_view to_string(Setup setup) {
  switch (setup) {
    case Setup::actpass:
      return "actpass";
    case Setup::active:
      return "active";
    case Setup::passive:
      return "passive";
  }
  return "actpass";
}

std::string write_description(const Description& d, std::uint64_t session_id) {
  ice::SocketAddress first{ice::IpAddress::v4(0, 0, 0, 0), 9};
  if (!d.candidates.empty()) {
    first = d.candidates.front().address;
  }
  const std::string family = first.ip.is_v4() ? "IP4" : "IP6";
  std::string out;
  auto line = [&out](std::string_view text) { out.append(text).append("\r\n"); };
  line("v=0");
  line("o=- " + std::to_string(session_id) + " 1 IN IP4 0.0.0.0");
  line("s=-");
  line("t=0 0");
  line("a=group:BUNDLE " + d.mid);
  line("a=msid-semantic: WMS *");
  line("m=application " + std::to_string(first.port) + " UDP/DTLS/SCTP webrtc-datachannel");
  line("c=IN " + family + " " + first.ip.to_string());
  line("a=ice-ufrag:" + d.ice.ufrag);
  line("a=ice-pwd:" + d.ice.pwd);
  line("a=fingerprint:" + format_sha256_fingerprint(d.fingerprint));
  line("a=setup:" + std::string(to_string(d.setup)));
  line("a=mid:" + d.mid);
  line("a=sctp-port:" + std::to_string(d.sctp_port));
  if (d.max_message_size) {
    line("a=max-message-size:" + std::to_string(*d.max_message_size));
  }
  for (const ice::Candidate& c : d.candidates) {
    line("a=" + ice::format_candidate(c));
  }
  line("a=end-of-candidates");
  return out;
}

namespace {

// Reads a description line by line; `finish` picks the section's values over the session's.
class Reader {
 public:
  base::Status line(std::string_view line);
  base::Result<Description> finish();

 private:
  enum class Section : std::uint8_t { session, application, other, after };

  void media(std::string_view rest);
  base::Status application_line(std::string_view line);

  Section where_ = Section::session;
  Level session_;
  Level media_;
  Description d_;
  bool saw_sctp_port_ = false;
  bool saw_sctpmap_ = false;
  std::optional<std::uint16_t> format_port_;  // the DTLS/SCTP form's format field
};

base::Status Reader::line(std::string_view line) {
  if (line.starts_with("m=")) {
    media(line.substr(2));
    return {};
  }
  if (where_ == Section::other || where_ == Section::after) {
    return {};
  }
  if (auto ok = read_level_line(line, where_ == Section::session ? session_ : media_); !ok) {
    return ok;
  }
  return where_ == Section::application ? application_line(line) : base::Status{};
}

// Only the first data section counts; any other section is passed over.
void Reader::media(std::string_view rest) {
  if (where_ == Section::application || where_ == Section::after) {
    where_ = Section::after;
    return;
  }
  const auto f = split_words(rest);
  const bool application = f.size() >= 4 && f[0] == "application";
  if (application && f[2] == "UDP/DTLS/SCTP" && f[3] == "webrtc-datachannel") {
    where_ = Section::application;
  } else if (application && f[2] == "DTLS/SCTP") {
    // The older form (RFC 8841 drafts): the format is the SCTP port, also named by a=sctpmap.
    format_port_ = parse_number<std::uint16_t>(f[3]).value_or(0);
    where_ = Section::application;
  } else {
    where_ = Section::other;
  }
}

base::Status Reader::application_line(std::string_view line) {
  if (auto mid = value_after(line, "a=mid:")) {
    d_.mid = std::string(*mid);
  } else if (auto port = value_after(line, "a=sctp-port:")) {
    auto n = parse_number<std::uint16_t>(*port);
    if (!n || *n == 0) {
      return invalid("sctp-port");
    }
    d_.sctp_port = *n;
    saw_sctp_port_ = true;
  } else if (auto map = value_after(line, "a=sctpmap:")) {
    const auto f = split_words(*map);
    auto n = f.empty() ? std::nullopt : parse_number<std::uint16_t>(f[0]);
    if (!n || *n == 0) {
      return invalid("sctpmap");
    }
    if (!saw_sctp_port_) {
      d_.sctp_port = *n;
      saw_sctpmap_ = true;
    }
  } else if (auto size = value_after(line, "a=max-message-size:")) {
    auto n = parse_number<std::uint64_t>(*size);
    if (!n) {
      return invalid("max-message-size");
    }
    d_.max_message_size = *n;
  } else if (line.starts_with("a=candidate:") && d_.candidates.size() < kMaxCandidates) {
    // Candidates we cannot use (TCP, other components, unresolved names) are skipped.
    auto candidate = ice::parse_candidate(line);
    if (candidate && candidate->component == 1 && candidate->transport == "udp") {
      d_.candidates.push_back(std::move(*candidate));
    }
  }
  return {};
}

base::Result<Description> Reader::finish() {
  if (where_ == Section::session || where_ == Section::other) {
    return invalid("no application section");
  }
  if (!saw_sctp_port_ && !saw_sctpmap_ && format_port_) {
    if (*format_port_ == 0) {
      return invalid("sctp format");  // no port at all, and nothing else names one
    }
    d_.sctp_port = *format_port_;
  }
  auto pick = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a ? a : b;
  };
  const auto ufrag = pick(media_.ufrag, session_.ufrag);
  const auto pwd = pick(media_.pwd, session_.pwd);
  if (!ufrag || !pwd || ufrag->empty() || pwd->empty()) {
    return invalid("no ICE credentials");
  }
  d_.ice = {*ufrag, *pwd};
  const auto fingerprint = pick(media_.fingerprint, session_.fingerprint);
  if (!fingerprint) {
    return errors::error(errors::kSdpMissingFingerprint,
                         pick(media_.other_fingerprint, session_.other_fingerprint).value_or(""));
  }
  d_.fingerprint = *parse_sha256_fingerprint(*fingerprint);
  // RFC 4145 §4: without a=setup the endpoint is active.
  d_.setup = media_.setup.value_or(session_.setup.value_or(Setup::active));
  if (d_.candidates.empty()) {
    return invalid("no usable candidate");
  }
  return std::move(d_);
}

}  // namespace

base::Result<Description> parse_description(std::string_view text) {
  if (text.size() > kMaxBytes) {
    return invalid("longer than 64 KiB");
  }
  const std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() > kMaxLines) {
    return invalid("too many lines");
  }
  Reader reader;
  for (std::string_view line : lines) {
    if (auto ok = reader.line(line); !ok) {
      return tl::unexpected(ok.error());
    }
  }
  return reader.finish();
}

}  // namespace webrtc::peer
