#pragma once
// The worker thread of a session: one libcurl multi handle driving every transfer of the
// session. All members run on that thread only, through commands the core queues.

#include <curl/curl.h>

#include <map>
#include <memory>
#include <string>

#include "platform/mac/url_session/internal/session_core.hpp"

namespace mac::url::internal {

struct Transfer;

class Worker {
 public:
  explicit Worker(std::shared_ptr<SessionCore> core);
  ~Worker();

  void start(const TaskRef& task);
  void cancel(const TaskRef& task);
  void answer_redirect(const TaskRef& task, std::uint64_t attempt, std::optional<Request> next);

  // Runs until the session has ended.
  void run();

 private:
  void begin(const TaskRef& task, Request request, int redirects);
  void finished(CURL* easy, CURLcode result);
  void offer_redirect(std::unique_ptr<Transfer> t, Response response, Request next);
  void settle(std::unique_ptr<Transfer> t);
  void fail(std::unique_ptr<Transfer> t, base::Error error);
  // Marks the task's completion as posted and queues its delivery: `before(cancelled)` first
  // (the body file's hand-over), then `did_complete`. Once per task.
  void post_completion(const TaskRef& task, std::optional<base::Error> error,
                       std::function<void(bool cancelled)> before = {});
  std::unique_ptr<Transfer> take_active(const TaskRef& task);
  // Fails the transfers that received nothing for longer than their request's time-out.
  void expire_idle();

  std::shared_ptr<SessionCore> core_;
  std::map<CURL*, std::unique_ptr<Transfer>> active_;
  std::map<std::uint64_t, std::unique_ptr<Transfer>> awaiting_;  // by task id: redirect asked
};

}  // namespace mac::url::internal
