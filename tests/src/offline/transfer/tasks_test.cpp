// The live-download table when an id is used again at once: handlers of the old job that
// arrive late must leave the new download alone.
#include "src/offline/tasks.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "src/offline/finish.hpp"
#include "tests/src/offline/transfer/fixture.hpp"

namespace quillmere::offline::testing {
namespace {

namespace fs = std::filesystem;
using apple_offline::Job;

std::shared_ptr<Job> job_for(const fs::path& dest) {
  auto job = std::make_shared<Job>();
  job->download_id = "d";
  job->url = "http://127.0.0.1:9/f";
  job->destination = dest.string();
  job->staging = dest.string() + ".part";
  job->max_bytes = 1000;
  return job;
}

using Table = DownloadTest;

TEST_F(Table, LateHandlersOfAReusedIdLeaveTheNewDownloadAlone) {
  const fs::path dest = data_ / "offline" / "a.pdf";
  const auto old_job = job_for(dest);
  const auto new_job = job_for(dest);
  ASSERT_TRUE(apple_offline::tasks::insert(old_job));
  ASSERT_FALSE(apple_offline::tasks::insert(new_job));  // "already_downloading"
  mac::url::TaskRef task;
  ASSERT_TRUE(apple_offline::tasks::remove_id("d", task));  // cancelled
  ASSERT_TRUE(apple_offline::tasks::insert(new_job));       // the id again, at once

  // The new download is staging its body.
  std::ofstream(new_job->staging) << "new body";
  const fs::path old_body = data_ / "old-body";
  std::ofstream(old_body) << "old body";

  old_job->fail("download_failed");
  mac::url::Response ok{*mac::url::Url::parse(old_job->url), 200, {}, 8};
  apple_offline::finish(*old_job, ok, old_body);
  apple_offline::tasks::remove_staging(*old_job);

  EXPECT_TRUE(apple_offline::tasks::is_live(*new_job));
  EXPECT_FALSE(apple_offline::tasks::is_live(*old_job));
  EXPECT_TRUE(fs::exists(old_body));  // the stale finish did not stage it
  EXPECT_EQ(read("a.pdf.part"), "new body");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(events_->ends_after_settling("d").size(), 0u);

  // The new job's own failure ends it once and removes its staging file.
  new_job->fail("download_failed");
  EXPECT_FALSE(fs::exists(new_job->staging));
  ASSERT_EQ(events_->ends_after_settling("d").size(), 1u);
  EXPECT_FALSE(apple_offline::tasks::remove_id("d", task));
}

}  // namespace
}  // namespace quillmere::offline::testing
