#include "src/private_link/sdp/mids.hpp"

#include "src/private_link/sdp/sdp_text.hpp"

namespace quillmere::private_link {
namespace {

std::string_view map_mid(std::string_view mid, const std::vector<MidPair>& pairs) {
  for (const auto& pair : pairs) {
    if (pair.normalised == mid) {
      return pair.stack;
    }
  }
  return mid;
}

}  // namespace

std::string rewrite_sdp_mids(std::string_view sdp, const std::vector<MidPair>& pairs) {
  constexpr std::string_view kMid = "a=mid:";
  constexpr std::string_view kBundle = "a=group:BUNDLE ";
  std::string out;
  out.reserve(sdp.size() + 64);
  for (std::string_view line : sdp_text::split_lines_lf(sdp)) {
    if (line.starts_with(kMid)) {
      out.append(kMid).append(map_mid(line.substr(kMid.size()), pairs));
    } else if (line.starts_with(kBundle)) {
      out.append(kBundle);
      const auto tokens = sdp_text::split_at(line.substr(kBundle.size()), ' ');
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        out.append(i ? " " : "").append(map_mid(tokens[i], pairs));
      }
    } else {
      out.append(line);
    }
    out.append("\r\n");
  }
  return out;
}

}  // namespace quillmere::private_link
