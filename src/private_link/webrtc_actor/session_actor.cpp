#include "src/private_link/webrtc_actor/session_actor.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "platform/runtime/io_thread.hpp"
#include "src/private_link/webrtc_actor/internal/actor.hpp"
#include "src/private_link/webrtc_actor/internal/exit_drain.hpp"

namespace quillmere::private_link::webrtc_actor {

webrtc::peer::PeerConfig make_peer_config(
    std::shared_ptr<const webrtc::crypto::CryptoProvider> crypto,
    webrtc::crypto::DtlsCertificate certificate, bool remote_desktop) {
  webrtc::peer::PeerConfig config;
  if (remote_desktop) {
    // H.264 Baseline on 108 (rtx 109) and Main on 123 (rtx 119). Either side may end up
    // sending: the viewer offers receive-only, so the host's answer sends.
    config.video = webrtc::peer::VideoOptions{};
  }
  config.crypto = std::move(crypto);
  config.certificate = std::move(certificate);
  config.statistics_interval = kStatisticsInterval;
  // The association's window: at 1 MiB a loopback peer waited on acknowledgements at about
  // half the rate the stack reaches alone; 4 MiB keeps the path full. Memory is only taken
  // while data is queued.
  config.sctp.send_buffer_size = kSctpBufferBytes;
  config.sctp.receive_buffer_size = kSctpBufferBytes;
  return config;
}

void start_session_actor(ActorInputs inputs, runtime::WeakSender<SessionCmd> wake_commands) {
  // One I/O thread runs the whole session: the loop, the command helper, the sockets and the
  // timers never hand work to another thread, and never run at once.
  asio::any_io_executor executor = runtime::io_thread_executor();
  auto actor = std::make_unique<internal::SessionActor>(std::move(inputs), executor,
                                                        std::move(wake_commands));
  asio::co_spawn(
      executor,
      [](std::unique_ptr<internal::SessionActor> owned) -> asio::awaitable<void> {
        internal::LiveActor live;
        auto running = owned->run();
        co_await std::move(running);
        // Its sockets and timers close before it stops counting as live.
        owned.reset();
      }(std::move(actor)),
      asio::detached);
}

}  // namespace quillmere::private_link::webrtc_actor
