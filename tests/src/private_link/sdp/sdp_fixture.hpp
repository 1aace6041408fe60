#pragma once
// Fixture loading and line edits for the SDP tests.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::private_link::testing {

inline std::string read_sdp_fixture(const std::string& name) {
  std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/sdp/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Lines of a CR LF text, without the final empty piece.
inline std::vector<std::string> sdp_lines(std::string_view sdp) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < sdp.size()) {
    std::size_t end = sdp.find("\r\n", start);
    if (end == std::string_view::npos) {
      out.emplace_back(sdp.substr(start));
      break;
    }
    out.emplace_back(sdp.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

inline std::string join_sdp(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line + "\r\n";
  }
  return out;
}

// One edit of a description: the first line starting with `prefix` (the n-th with `nth`) is
// replaced by `line`, removed when `line` is empty, or, with `insert_after`, gets `line`
// inserted after it. An empty prefix appends `line` at the end. A prefix that matches nothing
// throws, so that a mistyped case cannot pass unnoticed.
struct Edit {
  std::string prefix;
  std::string line;
  bool insert_after = false;
  int nth = 0;
};

inline std::string edit_sdp(std::string_view sdp, const std::vector<Edit>& edits) {
  auto lines = sdp_lines(sdp);
  for (const Edit& e : edits) {
    if (e.prefix.empty()) {
      lines.push_back(e.line);
      continue;
    }
    int seen = 0;
    bool done = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(e.prefix, 0) != 0 || seen++ != e.nth) {
        continue;
      }
      if (e.insert_after) {
        lines.insert(lines.begin() + static_cast<long>(i) + 1, e.line);
      } else if (e.line.empty()) {
        lines.erase(lines.begin() + static_cast<long>(i));
      } else {
        lines[i] = e.line;
      }
      done = true;
      break;
    }
    if (!done) {
      throw std::runtime_error("no line starts with " + e.prefix);  // a broken test case
    }
  }
  return join_sdp(lines);
}

}  // namespace quillmere::private_link::testing
