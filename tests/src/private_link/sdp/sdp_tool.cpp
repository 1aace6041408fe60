// Command-line face of the SDP profile for the interoperability script: reads one description
// on stdin and writes JSON on stdout.
//   sdp_tool validate TYPE VIDEO      TYPE "-" for none; {"fingerprint"} or {"error"}
//   sdp_tool normalize KIND VIDEO     {"sdp", "mids": [[normalised, stack], ...]} or {"error"}
//   sdp_tool rewrite-mids MIDS_JSON   {"sdp"}
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/base/json.hpp"
#include "src/private_link/sdp/mids.hpp"
#include "src/private_link/sdp/normalize.hpp"
#include "src/private_link/sdp/validate.hpp"

namespace pl = quillmere::private_link;

namespace {

int print(const base::Json& value) {
  std::cout << value.dump() << "\n";
  return value.contains("error") ? 1 : 0;
}

int run(const std::string& command, const std::string& a, const std::string& b,
        const std::string& sdp) {
  if (command == "validate") {
    std::optional<std::string_view> type;
    if (a != "-") {
      type = a;
    }
    auto r = pl::validate_center_sdp_with_options(sdp, type, b == "1");
    return print(r ? base::Json{{"fingerprint", *r}} : base::Json{{"error", r.error().code}});
  }
  if (command == "normalize") {
    auto r = pl::normalize_local_sdp_with_options(sdp, a, b == "1");
    if (!r) {
      return print({{"error", r.error().code}});
    }
    base::Json mids = base::Json::array();
    for (const auto& pair : r->mids) {
      mids.push_back({pair.normalised, pair.stack});
    }
    return print({{"sdp", r->sdp}, {"mids", mids}});
  }
  if (command == "rewrite-mids") {
    std::vector<pl::MidPair> pairs;
    for (const auto& pair : base::Json::parse(a)) {
      pairs.push_back({pair.at(0).get<std::string>(), pair.at(1).get<std::string>()});
    }
    return print({{"sdp", pl::rewrite_sdp_mids(sdp, pairs)}});
  }
  std::cerr << "unknown command\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: sdp_tool validate|normalize|rewrite-mids ARG [VIDEO]\n";
    return 2;
  }
  const std::string sdp{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  return run(argv[1], argv[2], argc > 3 ? argv[3] : "", sdp);
}
