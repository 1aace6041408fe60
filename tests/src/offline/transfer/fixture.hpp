#pragma once
// A real-mode OfflineNative with a data directory of its own and the event log.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/framework/testing/harness.hpp"
#include "src/registry.hpp"
#include "tests/src/offline/transfer/servers.hpp"

namespace quillmere::offline::testing {

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A request for `url` into offline/<file>, loopback HTTP allowed; `extra` keys are merged in.
  base::Json request(const std::string& id, const std::string& url, const std::string& file,
                     base::Json extra = base::Json::object()) const;
  // startDownload; the error code, or "" on success.
  std::string start(const base::Json& req);
  bool cancel(const std::string& id);
  // Waits for the end of `id` and checks it is the only one, of this kind (and code).
  void expect_single_end(const std::string& id, const std::string& kind,
                         const std::string& code = "");
  // Every ".part" file below the offline root.
  std::vector<std::string> part_files() const;
  // Waits until no ".part" file is left (a completion removes it just after the end event).
  bool parts_gone() const;
  std::string read(const std::string& file) const;

  std::filesystem::path data_;
  framework::testing::Harness h{{quillmere::native_module_entry()}};
  std::unique_ptr<EventLog> events_;
};

}  // namespace quillmere::offline::testing
