#include "src/private_link/webrtc/session_registry.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <future>

#include "platform/runtime/task_runtime.hpp"

namespace quillmere::private_link {
namespace {

// A scripted actor: answers every command and records what it saw.
struct ScriptedActor {
  std::vector<std::string> seen;
  std::mutex mutex;
  std::promise<void> ended;

  void record(std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  }
};

asio::awaitable<void> serve(runtime::Receiver<SessionCmd> rx, std::shared_ptr<ScriptedActor> a,
                            bool answer) {
  while (auto command = co_await rx.recv()) {
    if (auto* c = std::get_if<cmd::CreateOffer>(&*command)) {
      a->record("create_offer");
      if (answer) {
        std::move(c->reply).send(OfferReply{"v=0", "sha-256 L"});
      }
    } else if (auto* s = std::get_if<cmd::SendData>(&*command)) {
      a->record("send:" + s->text);
      std::move(s->reply).send(base::Status{});
    } else if (auto* close = std::get_if<cmd::Close>(&*command)) {
      a->record("close:" + close->reason);
      break;
    } else if (std::get_if<cmd::Remote>(&*command)) {
      a->record("remote");
    }
  }
  // A coroutine's parameters live until its frame is freed, which may come after the line
  // below: drop the receiver first, so that "ended" means commands can no longer be queued.
  { auto gone = std::move(rx); }
  a->ended.set_value();
}

struct Session {
  SessionHandle handle;
  std::shared_ptr<ScriptedActor> actor;
};

Session start(const std::string& id, std::optional<std::string> project, bool answer = true) {
  auto [tx, rx] = runtime::unbounded<SessionCmd>();
  auto actor = std::make_shared<ScriptedActor>();
  auto remote = remote_desktop::RemoteState::create(std::make_shared<std::atomic<bool>>(false));
  SessionHandle handle(id, "sha-256 L", std::move(project), std::move(tx), remote);
  runtime::spawn(serve(std::move(rx), actor, answer));
  return {std::move(handle), actor};
}

template <class T>
T run(asio::awaitable<T> task) {
  std::promise<T> done;
  asio::co_spawn(runtime::executor(), std::move(task),
                 [&](std::exception_ptr, T value) { done.set_value(std::move(value)); });
  return done.get_future().get();
}

TEST(SessionRegistry, FindsRemovesAndClosesByIdAndProject) {
  SessionRegistry registry;
  EXPECT_EQ(registry.get("nope").error().code, "session_not_found");
  EXPECT_FALSE(registry.remove_and_close("nope"));
  registry.close_project("x");
  auto a = start("a", "x");
  auto b = start("b", std::nullopt);
  auto c = start("c", "X");
  registry.insert(a.handle);
  registry.insert(b.handle);
  registry.insert(c.handle);
  registry.close_project("x");
  a.actor->ended.get_future().get();
  EXPECT_EQ(a.actor->seen.back(), "close:closed");
  EXPECT_EQ(registry.size(), 2u) << "no project and other letter case stay";
  EXPECT_TRUE(registry.remove_and_close("b"));
  b.actor->ended.get_future().get();
  registry.close_all();
  c.actor->ended.get_future().get();
  EXPECT_EQ(registry.size(), 0u);
}

TEST(SessionRegistry, ReplacingAnIdSendsNoClose) {
  SessionRegistry registry;
  auto first = start("same", std::nullopt);
  auto second = start("same", std::nullopt);
  registry.insert(first.handle);
  registry.insert(second.handle);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_TRUE(first.actor->seen.empty());
  registry.close_all();
  second.actor->ended.get_future().get();
  first.handle.close_with_reason("test_end");
  first.actor->ended.get_future().get();
}

TEST(SessionHandle, CommandsReachTheActorOrReportItGone) {
  auto s = start("s", std::nullopt, /*answer=*/false);
  auto dropped = run(s.handle.create_offer());
  EXPECT_EQ(dropped.error().code, "session_closed") << "reply dropped unanswered";
  EXPECT_TRUE(run(s.handle.send_data(std::string(65536, 'x'))));
  EXPECT_EQ(run(s.handle.send_data(std::string(65537, 'x'))).error().code, "frame_too_large");
  s.handle.close_with_reason("bye");
  s.actor->ended.get_future().get();
  EXPECT_EQ(run(s.handle.send_data("hello")).error().code, "session_closed");
  s.handle.close_with_reason("again");  // dropped silently
}

TEST(SessionHandle, RemoteFramesAndCommandsNeedTheRemoteDesktopProject) {
  const std::string remote_frame = R"({"type":"request","operation":"remote.start"})";
  auto plain = start("p", "other");
  auto rd = start("r", "@remote-desktop");
  auto upper = start("u", "@Remote-Desktop");
  EXPECT_EQ(run(plain.handle.send_data(remote_frame)).error().code, "business_frame_before_auth");
  plain.handle.authenticated().store(true);
  rd.handle.authenticated().store(true);
  EXPECT_EQ(run(plain.handle.send_data(remote_frame)).error().code, "operation_not_allowed");
  EXPECT_EQ(run(rd.handle.send_data(remote_frame)).error().code, "native_remote_frame_required");
  EXPECT_EQ(upper.handle.remote_cmd(remote_desktop::Reset{}).error().code,
            "remote_desktop_not_enabled");
  EXPECT_TRUE(rd.handle.remote_cmd(remote_desktop::Reset{}));
  EXPECT_TRUE(rd.handle.remote()->authenticated->load()) << "the flag is shared";
  for (auto* s : {&plain, &rd, &upper}) {
    s->handle.close_with_reason("end");
    s->actor->ended.get_future().get();
  }
  EXPECT_EQ(rd.actor->seen, (std::vector<std::string>{"remote", "close:end"}));
  EXPECT_EQ(rd.handle.remote_cmd(remote_desktop::Reset{}).error().code, "session_closed");
}

}  // namespace
}  // namespace quillmere::private_link
