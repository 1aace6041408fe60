#pragma once
// What an association reports to its owner, in the order it happened.

#include <string>
#include <variant>

#include "platform/base/bytes.hpp"
#include "platform/webrtc/sctp/channel.hpp"

namespace webrtc::sctp {

// The association is up (SCTP COMM_UP); channels created so far are being announced.
struct AssociationUp {};

// A channel opened: ours once the peer acknowledged it (or at once when pre-negotiated), the
// peer's when its DATA_CHANNEL_OPEN arrived. The id of a local channel is the one
// `create_channel` returned.
struct ChannelOpened {
  ChannelId id = 0;
  std::string label;
  std::string protocol;
};

// One whole message. Empty messages arrive with empty `data` (RFC 8831 §6.6).
struct ChannelMessage {
  ChannelId id = 0;
  MessageKind kind = MessageKind::binary;
  base::Bytes data;
};

// A channel is gone; its id is not valid any more. `reason` is empty for an ordinary close
// (either side reset its stream, RFC 8831 §6.7) and otherwise an error code:
// "message_too_large" (the peer sent above our maximum message size), "too_many_channels"
// (no stream id was free when the association came up), "association_closed".
struct ChannelClosed {
  ChannelId id = 0;
  std::string reason;
};

// The association ended; every channel was closed before this event. `reason`: "shutdown"
// (graceful, either side), "aborted" (the peer aborted or the path failed), "cant_start"
// (the handshake gave up), "closed" (closed before it came up).
struct AssociationClosed {
  std::string reason;
};

using Event =
    std::variant<AssociationUp, ChannelOpened, ChannelMessage, ChannelClosed, AssociationClosed>;

}  // namespace webrtc::sctp
