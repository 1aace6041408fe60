#include "src/local_privacy/runtime/tar_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "src/local_privacy/runtime/archive.hpp"
#include "src/local_privacy/runtime/config.hpp"
#include "src/local_privacy/runtime/feed.hpp"
#include "tests/src/local_privacy/runtime/fixture.hpp"

namespace quillmere::local_privacy::runtime {
namespace {

std::string seed(const std::string& name) {
  return testing::read_file(std::string(QM_TEST_DATA_DIR) + "/" + name);
}

struct Seen {
  char type;
  std::string path;
  std::string data;
};

// Every entry of `tar` with its data, or the reader's error code.
base::Result<std::vector<Seen>> read_all(const std::string& tar) {
  std::size_t pos = 0;
  TarReader reader([&](std::span<std::uint8_t> out) -> base::Result<std::size_t> {
    std::size_t n = std::min({out.size(), tar.size() - pos, std::size_t{333}});
    std::memcpy(out.data(), tar.data() + pos, n);
    pos += n;
    return n;
  });
  std::vector<Seen> seen;
  for (;;) {
    auto e = reader.next();
    if (!e) {
      return base::fail(e.error());
    }
    if (!*e) {
      return seen;
    }
    Seen s{(*e)->type, (*e)->path, {}};
    std::uint8_t buffer[100];
    for (;;) {
      auto n = reader.read_data(buffer);
      if (!n) {
        return base::fail(n.error());
      }
      if (*n == 0) {
        break;
      }
      s.data.append(reinterpret_cast<char*>(buffer), *n);
    }
    seen.push_back(std::move(s));
  }
}

TEST(TarReader, ReadsPythonWrittenArchives) {
  const std::string long_name = std::string(150, 'd') + "/" + std::string(120, 'f');
  for (const char* name : {"local_privacy_tar/pax.tar", "local_privacy_tar/gnu.tar"}) {
    SCOPED_TRACE(name);
    const bool pax = std::string(name).find("pax") != std::string::npos;
    auto seen = read_all(seed(name));
    ASSERT_TRUE(seen) << seen.error().code;
    ASSERT_EQ(seen->size(), pax ? 4u : 3u);
    std::size_t i = 0;
    if (pax) {
      EXPECT_EQ((*seen)[i].type, 'g');  // the global header is an entry of its own
      EXPECT_EQ(*parse_pax_records((*seen)[i].data),
                (std::vector<std::pair<std::string, std::string>>{{"comment", "seed"}}));
      ++i;
    }
    EXPECT_EQ((*seen)[i].type, '5');
    EXPECT_EQ((*seen)[i].path, "bin/");
    EXPECT_EQ((*seen)[i + 1].path, "bin/tool");
    EXPECT_EQ((*seen)[i + 1].data, "#!/bin/sh\n");
    EXPECT_EQ((*seen)[i + 2].path, long_name);  // folded from the extension header
    EXPECT_EQ((*seen)[i + 2].data, "deep");
  }
}

TEST(TarReader, TruncationAndCorruption) {
  const std::string tar = seed("local_privacy_tar/pax.tar");
  const std::size_t whole = read_all(tar)->size();
  // Every cut either ends cleanly on a header boundary, lies past the end-of-archive block, or
  // fails; none reads past the end.
  for (std::size_t cut = 0; cut < tar.size(); cut += 97) {
    SCOPED_TRACE(cut);
    auto seen = read_all(tar.substr(0, cut));
    if (seen) {
      EXPECT_TRUE(cut % kTarBlock == 0 || seen->size() == whole);
    } else {
      EXPECT_EQ(seen.error().code, "tar_truncated");
    }
  }
  std::string bad = tar;
  bad[kTarBlock * 2 + 1] ^= 1;  // a byte inside the second header, checksum now wrong
  EXPECT_EQ(read_all(bad).error().code, "tar_bad_header");
}

TEST(TarReader, PaxRecords) {
  EXPECT_EQ(parse_pax_records("11 path=ab\n")->at(0),
            (std::pair<std::string, std::string>{"path", "ab"}));
  for (const char* bad :
       {"10 path=ab\n", "11 path=ab!", "x path=ab\n", "6 =ab\n", "99 a=b\n", "7 ab\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_pax_records(bad).error().code, "tar_bad_header");
  }
}

TEST(SeedFiles, ParseAsTheUnitFixtures) {
  testing::use_test_settings();
  EXPECT_TRUE(parse_state(seed("local_privacy_state/state.json")));
  EXPECT_TRUE(
      archive::parse_manifest(base::as_bytes(seed("local_privacy_manifest/manifest.json"))));
  const std::string feed = seed("local_privacy_feed/feed.json");
  auto release = check_feed(base::as_bytes(feed), "sig", testing::kTeam);
  ASSERT_TRUE(release) << release.error().detail;
  EXPECT_EQ(release->version, "1.4.0");
  EXPECT_TRUE(parse(base::as_bytes(feed), testing::sign_feed(feed), testing::kTeam));
}

}  // namespace
}  // namespace quillmere::local_privacy::runtime
