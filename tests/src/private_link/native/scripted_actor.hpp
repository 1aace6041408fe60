#pragma once
// A scripted session actor behind a real command channel, registered in SESSIONS by the test:
// it answers every command, records what it saw and ends on Close (or when its channel loses
// its last sender, as a real actor must).

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/task_runtime.hpp"
#include "src/private_link/webrtc/session_registry.hpp"

namespace quillmere::private_link::testing {

struct ActorLog {
  std::mutex mutex;
  std::vector<std::string> seen;  // guarded by mutex
  std::promise<void> ended;

  void record(std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// Answers: an SDP of "bad" is refused with "invalid_remote_offer"; the text "unwritable" with
// "channel_not_open"; everything else succeeds. With `answer` false every reply is dropped.
inline asio::awaitable<void> serve(runtime::Receiver<SessionCmd> rx, std::shared_ptr<ActorLog> log,
                                   std::string id, bool answer) {
  while (auto command = co_await rx.recv()) {
    if (auto* c = std::get_if<cmd::CreateOffer>(&*command)) {
      log->record("offer");
      if (answer)
        std::move(c->reply).send(OfferReply{"offer-sdp", "sha-256 L"});
    } else if (auto* a = std::get_if<cmd::AcceptOffer>(&*command)) {
      log->record("accept_offer:" + a->sdp);
      if (!answer)
        continue;
      if (a->sdp == "bad") {
        std::move(a->reply).send(base::fail(base::Error{"invalid_remote_offer"}));
      } else {
        std::move(a->reply).send(AnswerReply{"answer-sdp", "sha-256 L", "sha-256 R"});
      }
    } else if (auto* b = std::get_if<cmd::AcceptAnswer>(&*command)) {
      log->record("accept_answer:" + b->sdp);
      if (answer)
        std::move(b->reply).send(std::string("sha-256 R"));
    } else if (auto* s = std::get_if<cmd::SendData>(&*command)) {
      log->record("send:" + s->text.substr(0, 40));
      if (!answer)
        continue;
      std::move(s->reply).send(s->text == "unwritable"
                                   ? base::Status(base::fail(base::Error{"channel_not_open"}))
                                   : base::Status{});
    } else if (auto* st = std::get_if<cmd::Stats>(&*command)) {
      log->record("stats");
      if (answer)
        std::move(st->reply).send(SessionStatsSnapshot{id, "direct", "sha-256 L"});
    } else if (std::get_if<cmd::Remote>(&*command)) {
      log->record("remote");
    } else if (auto* close = std::get_if<cmd::Close>(&*command)) {
      log->record("close:" + close->reason);
      break;
    }
  }
  log->ended.set_value();
}

struct ScriptedSession {
  std::shared_ptr<ActorLog> log;
  std::shared_future<void> ended;
};

// Registers a session under `id` whose actor is scripted as above.
inline ScriptedSession register_scripted(const std::string& id, std::optional<std::string> project,
                                         bool answer = true) {
  auto [tx, rx] = runtime::unbounded<SessionCmd>();
  auto log = std::make_shared<ActorLog>();
  std::shared_future<void> ended = log->ended.get_future().share();
  auto remote = remote_desktop::RemoteState::create(std::make_shared<std::atomic<bool>>(false));
  SESSIONS.insert(SessionHandle(id, "sha-256 L", std::move(project), std::move(tx), remote));
  runtime::spawn(serve(std::move(rx), log, id, answer));
  return {log, ended};
}

}  // namespace quillmere::private_link::testing
