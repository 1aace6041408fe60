#include "platform/webrtc/peer/description.hpp"

#include <charconv>
#include <functional>
#include <map>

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

std::string_view to_string(MediaDirection direction) {
  switch (direction) {
    case MediaDirection::sendrecv:
      return "sendrecv";
    case MediaDirection::sendonly:
      return "sendonly";
    case MediaDirection::recvonly:
      return "recvonly";
    case MediaDirection::inactive:
      return "inactive";
  }
  return "inactive";
}

MediaDirection reverse(MediaDirection direction) {
  switch (direction) {
    case MediaDirection::sendonly:
      return MediaDirection::recvonly;
    case MediaDirection::recvonly:
      return MediaDirection::sendonly;
    default:
      return direction;
  }
}

bool sends(MediaDirection direction) {
  return direction == MediaDirection::sendrecv || direction == MediaDirection::sendonly;
}

bool receives(MediaDirection direction) {
  return direction == MediaDirection::sendrecv || direction == MediaDirection::recvonly;
}

namespace {

constexpr std::string_view kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The video section shares the application section's transport (BUNDLE), so it repeats its
// credentials and carries no candidates of its own.
void write_video(const Description& d, const VideoSection& v, const ice::SocketAddress& first,
                 const std::function<void(std::string_view)>& line) {
  std::string formats;
  for (const VideoCodec& c : v.codecs) {
    formats += " " + std::to_string(c.payload_type);
    if (c.rtx_payload_type) {
      formats += " " + std::to_string(*c.rtx_payload_type);
    }
  }
  line("m=video " + std::to_string(first.port) + " UDP/TLS/RTP/SAVPF" + formats);
  line(std::string("c=IN ") + (first.ip.is_v4() ? "IP4 " : "IP6 ") + first.ip.to_string());
  line("a=ice-ufrag:" + d.ice.ufrag);
  line("a=ice-pwd:" + d.ice.pwd);
  line("a=fingerprint:" + format_sha256_fingerprint(d.fingerprint));
  line("a=setup:" + std::string(to_string(d.setup)));
  line("a=mid:" + v.mid);
  if (v.mid_extension_id) {
    line("a=extmap:" + std::to_string(*v.mid_extension_id) + " " + std::string(kMidUri));
  }
  if (v.transport_cc_id) {
    line("a=extmap:" + std::to_string(*v.transport_cc_id) + " " + std::string(kTransportCcUri));
  }
  line("a=" + std::string(to_string(v.direction)));
  const bool sending = sends(v.direction) && v.ssrc && !v.cname.empty();
  if (sending) {
    line("a=msid:" + v.cname + " video");
  }
  line("a=rtcp-mux");
  line("a=rtcp-rsize");
  for (const VideoCodec& c : v.codecs) {
    const std::string pt = std::to_string(c.payload_type);
    line("a=rtpmap:" + pt + " H264/90000");
    if (v.nack) {
      line("a=rtcp-fb:" + pt + " nack");
    }
    if (v.pli) {
      line("a=rtcp-fb:" + pt + " nack pli");
    }
    if (v.fir) {
      line("a=rtcp-fb:" + pt + " ccm fir");
    }
    if (v.transport_cc_id) {
      line("a=rtcp-fb:" + pt + " transport-cc");
    }
    std::string fmtp = "a=fmtp:" + pt + " level-asymmetry-allowed=1;packetization-mode=1";
    if (!c.profile_level_id.empty()) {
      fmtp += ";profile-level-id=" + c.profile_level_id;
    }
    line(fmtp);
    if (c.rtx_payload_type) {
      const std::string rtx = std::to_string(*c.rtx_payload_type);
      line("a=rtpmap:" + rtx + " rtx/90000");
      line("a=fmtp:" + rtx + " apt=" + pt);
    }
  }
  if (sending) {
    const std::string ssrc = std::to_string(*v.ssrc);
    if (v.rtx_ssrc) {
      line("a=ssrc-group:FID " + ssrc + " " + std::to_string(*v.rtx_ssrc));
    }
    line("a=ssrc:" + ssrc + " cname:" + v.cname);
    if (v.rtx_ssrc) {
      line("a=ssrc:" + std::to_string(*v.rtx_ssrc) + " cname:" + v.cname);
    }
  }
}

}  // namespace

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
  line("a=group:BUNDLE " + d.mid + (d.video ? " " + d.video->mid : std::string()));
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
  if (d.video) {
    write_video(d, *d.video, first, line);
  }
  return out;
}

namespace {

// Reads a description line by line; `finish` picks the section's values over the session's.
class Reader {
 public:
  base::Status line(std::string_view line);
  base::Result<Description> finish();

 private:
  enum class Section : std::uint8_t { session, application, video, other, after };

  // What the video section says, gathered line by line; finish_video turns it into codecs.
  struct VideoLines {
    std::vector<std::uint8_t> formats;
    std::map<std::uint8_t, std::string> codec;  // pt -> encoding name/clock
    std::map<std::uint8_t, std::string> fmtp;   // pt -> parameters
    std::map<std::uint8_t, std::vector<std::string>> feedback;
    std::vector<std::uint32_t> ssrcs;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> fid;
  };

  void media(std::string_view rest);
  base::Status application_line(std::string_view line);
  void video_line(std::string_view line);
  void finish_video();

  Section where_ = Section::session;
  Level session_;
  Level media_;
  Description d_;
  bool saw_application_ = false;
  bool application_done_ = false;
  bool video_done_ = false;
  VideoLines video_lines_;
  bool saw_sctp_port_ = false;
  bool saw_sctpmap_ = false;
  std::optional<std::uint16_t> format_port_;  // the DTLS/SCTP form's format field
};

base::Status Reader::line(std::string_view line) {
  if (line.starts_with("m=")) {
    media(line.substr(2));
    return {};
  }
  if (where_ == Section::video) {
    video_line(line);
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

// Only the first data section and the first usable video section count; any other section is
// passed over.
void Reader::media(std::string_view rest) {
  if (where_ == Section::application) {
    application_done_ = true;
  }
  const auto f = split_words(rest);
  if (f.size() >= 4 && f[0] == "video") {
    const bool secure = f[2] == "UDP/TLS/RTP/SAVPF" || f[2] == "RTP/SAVPF";
    const bool enabled = f[1] != "0";
    if (secure && enabled && !video_done_ && !d_.video) {
      d_.video.emplace();
      d_.video->mid.clear();
      for (std::size_t i = 3; i < f.size(); ++i) {
        if (auto pt = parse_number<std::uint8_t>(f[i]); pt && *pt < 128) {
          video_lines_.formats.push_back(*pt);
        }
      }
      where_ = Section::video;
      return;
    }
    where_ = application_done_ ? Section::after : Section::other;
    return;
  }
  if (where_ == Section::video) {
    video_done_ = true;
  }
  if (application_done_) {
    where_ = Section::after;
    return;
  }
  const bool application = f.size() >= 4 && f[0] == "application";
  if (application && f[2] == "UDP/DTLS/SCTP" && f[3] == "webrtc-datachannel") {
    where_ = Section::application;
    saw_application_ = true;
  } else if (application && f[2] == "DTLS/SCTP") {
    // The older form (RFC 8841 drafts): the format is the SCTP port, also named by a=sctpmap.
    format_port_ = parse_number<std::uint16_t>(f[3]).value_or(0);
    where_ = Section::application;
    saw_application_ = true;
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

void Reader::video_line(std::string_view line) {
  VideoSection& v = *d_.video;
  auto split_pt =
      [](std::string_view value) -> std::optional<std::pair<std::uint8_t, std::string>> {
    const std::size_t space = value.find(' ');
    if (space == std::string_view::npos) {
      return std::nullopt;
    }
    auto pt = parse_number<std::uint8_t>(value.substr(0, space));
    if (!pt || *pt >= 128) {
      return std::nullopt;
    }
    return std::make_pair(*pt, std::string(value.substr(space + 1)));
  };
  if (auto mid = value_after(line, "a=mid:")) {
    v.mid = std::string(*mid);
  } else if (line == "a=sendrecv") {
    v.direction = MediaDirection::sendrecv;
  } else if (line == "a=sendonly") {
    v.direction = MediaDirection::sendonly;
  } else if (line == "a=recvonly") {
    v.direction = MediaDirection::recvonly;
  } else if (line == "a=inactive") {
    v.direction = MediaDirection::inactive;
  } else if (auto map = value_after(line, "a=rtpmap:")) {
    if (auto entry = split_pt(*map)) {
      video_lines_.codec.emplace(entry->first, entry->second);
    }
  } else if (auto fmtp = value_after(line, "a=fmtp:")) {
    if (auto entry = split_pt(*fmtp)) {
      video_lines_.fmtp.emplace(entry->first, entry->second);
    }
  } else if (auto fb = value_after(line, "a=rtcp-fb:")) {
    if (fb->starts_with("* ")) {
      for (std::uint8_t pt : video_lines_.formats) {
        video_lines_.feedback[pt].emplace_back(fb->substr(2));
      }
    } else if (auto entry = split_pt(*fb)) {
      video_lines_.feedback[entry->first].push_back(entry->second);
    }
  } else if (auto ext = value_after(line, "a=extmap:")) {
    const std::size_t space = ext->find(' ');
    if (space == std::string_view::npos) {
      return;
    }
    std::string_view id_text = ext->substr(0, space);
    id_text = id_text.substr(0, id_text.find('/'));  // a direction suffix changes nothing here
    auto id = parse_number<std::uint8_t>(id_text);
    const std::string_view uri = split_words(ext->substr(space + 1)).empty()
                                     ? std::string_view{}
                                     : split_words(ext->substr(space + 1)).front();
    // One-byte header ids only (RFC 8285 §4.2).
    if (!id || *id < 1 || *id > 14) {
      return;
    }
    if (uri == kMidUri) {
      v.mid_extension_id = *id;
    } else if (uri == kTransportCcUri) {
      v.transport_cc_id = *id;
    }
  } else if (auto group = value_after(line, "a=ssrc-group:FID ")) {
    const auto f = split_words(*group);
    auto media = f.size() >= 2 ? parse_number<std::uint32_t>(f[0]) : std::nullopt;
    auto rtx = f.size() >= 2 ? parse_number<std::uint32_t>(f[1]) : std::nullopt;
    if (media && rtx && !video_lines_.fid) {
      video_lines_.fid = std::make_pair(*media, *rtx);
    }
  } else if (auto ssrc = value_after(line, "a=ssrc:")) {
    const auto f = split_words(*ssrc);
    if (auto n = f.empty() ? std::nullopt : parse_number<std::uint32_t>(f[0])) {
      if (video_lines_.ssrcs.empty() || video_lines_.ssrcs.back() != *n) {
        video_lines_.ssrcs.push_back(*n);
      }
      if (f.size() >= 2 && f[1].starts_with("cname:") && v.cname.empty()) {
        v.cname = std::string(f[1].substr(6));
      }
    }
  }
}

namespace {

std::optional<std::string> fmtp_value(std::string_view parameters, std::string_view key) {
  while (!parameters.empty()) {
    const std::size_t end = parameters.find(';');
    std::string_view piece = parameters.substr(0, end);
    while (piece.starts_with(' ')) {
      piece.remove_prefix(1);
    }
    while (piece.ends_with(' ')) {
      piece.remove_suffix(1);
    }
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) {
      return std::string(piece.substr(eq + 1));
    }
    if (end == std::string_view::npos) {
      break;
    }
    parameters.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

// H.264 formats in m-line order, each with the rtx format pointing at it; packetization mode 0
// is left out since our packetiser fragments (RFC 6184 §6.3).
void Reader::finish_video() {
  VideoSection& v = *d_.video;
  const auto& lines = video_lines_;
  for (std::uint8_t pt : lines.formats) {
    auto codec = lines.codec.find(pt);
    if (codec == lines.codec.end() || codec->second != "H264/90000") {
      continue;
    }
    const auto fmtp = lines.fmtp.find(pt);
    const std::string parameters = fmtp == lines.fmtp.end() ? std::string() : fmtp->second;
    if (fmtp_value(parameters, "packetization-mode").value_or("0") != "1") {
      continue;
    }
    VideoCodec c;
    c.payload_type = pt;
    c.profile_level_id = fmtp_value(parameters, "profile-level-id").value_or("");
    for (std::uint8_t rtx : lines.formats) {
      auto rtx_codec = lines.codec.find(rtx);
      auto rtx_fmtp = lines.fmtp.find(rtx);
      if (rtx_codec != lines.codec.end() && rtx_codec->second == "rtx/90000" &&
          rtx_fmtp != lines.fmtp.end() &&
          fmtp_value(rtx_fmtp->second, "apt") == std::to_string(pt)) {
        c.rtx_payload_type = rtx;
        break;
      }
    }
    if (auto fb = lines.feedback.find(pt); fb != lines.feedback.end()) {
      for (const std::string& kind : fb->second) {
        v.nack = v.nack || kind == "nack";
        v.pli = v.pli || kind == "nack pli";
        v.fir = v.fir || kind == "ccm fir";
      }
    }
    v.codecs.push_back(std::move(c));
  }
  if (lines.fid) {
    v.ssrc = lines.fid->first;
    v.rtx_ssrc = lines.fid->second;
  } else if (!lines.ssrcs.empty()) {
    v.ssrc = lines.ssrcs.front();
  }
  if (v.codecs.empty()) {
    d_.video.reset();  // nothing we could send or decode
  }
}

base::Result<Description> Reader::finish() {
  if (d_.video) {
    finish_video();
  }
  if (!saw_application_) {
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
