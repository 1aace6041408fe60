#include "platform/webrtc/rtp/receive_buffer.hpp"

#include <algorithm>

#include "platform/webrtc/rtp/h264.hpp"

namespace webrtc::rtp {

namespace {
constexpr std::size_t kMaxNacksPerCall = 240;
}  // namespace

std::int64_t ReceiveBuffer::unwrap(std::uint16_t seq) const {
  if (!highest_) {
    return std::int64_t{1} << 32 | seq;  // room below for late packets
  }
  const auto delta = static_cast<std::int16_t>(seq - static_cast<std::uint16_t>(*highest_));
  return *highest_ + delta;
}

bool ReceiveBuffer::insert(RtpPacket packet, Instant now) {
  const std::int64_t ext = unwrap(packet.sequence);
  if (!highest_) {
    highest_ = first_ = next_ = ext;
  }
  if (ext < next_ && !delivering_ &&
      *highest_ - ext < static_cast<std::int64_t>(config_.capacity)) {
    // Reordered ahead of the first packet we saw: nothing was handed out yet, so take it.
    for (std::int64_t s = ext + 1; s < next_; ++s) {
      missing_[s] = Missing{now};
    }
    first_ = next_ = ext;
  }
  if (ext < next_ || packets_.contains(ext) || given_up_.contains(ext)) {
    return false;
  }
  if (ext > *highest_) {
    if (ext - *highest_ > static_cast<std::int64_t>(config_.capacity)) {
      // A jump wider than we track: everything before it is lost.
      lose_through(ext - 1);
      loss_ = true;
    } else {
      for (std::int64_t s = *highest_ + 1; s < ext; ++s) {
        missing_[s] = Missing{now};
      }
    }
    highest_ = ext;
  } else {
    missing_.erase(ext);
  }
  packets_.emplace(ext, std::move(packet));
  if (packets_.size() > config_.capacity) {
    lose_through(packets_.begin()->first);
    loss_ = true;
  }
  return true;
}

std::vector<std::uint16_t> ReceiveBuffer::take_nacks(Instant now) {
  std::vector<std::uint16_t> out;
  for (auto& [seq, m] : missing_) {
    if (m.nacks >= config_.max_nacks) {
      continue;
    }
    if (m.nacks > 0 && now < m.last_nack + config_.nack_interval) {
      continue;
    }
    if (out.size() >= kMaxNacksPerCall) {
      break;  // keeps one NACK packet inside a datagram
    }
    m.last_nack = now;
    ++m.nacks;
    out.push_back(static_cast<std::uint16_t>(seq));
  }
  return out;
}

bool ReceiveBuffer::expire(Instant now) {
  bool lost = false;
  for (auto it = missing_.begin(); it != missing_.end();) {
    const Missing& m = it->second;
    const bool out_of_nacks = config_.max_nacks > 0 && m.nacks >= config_.max_nacks &&
                              now >= m.last_nack + config_.nack_interval;
    if (now >= m.first_seen + config_.give_up_after || out_of_nacks) {
      given_up_.insert(it->first);
      it = missing_.erase(it);
      lost = true;
    } else {
      ++it;
    }
  }
  if (lost) {
    delivering_ = true;
  }
  return lost;
}

// A hole we gave up on: the frame around it is gone; resume at the next known frame start.
void ReceiveBuffer::skip_hole(std::int64_t seq) {
  packets_.erase(packets_.begin(), packets_.upper_bound(seq));
  given_up_.erase(given_up_.begin(), given_up_.upper_bound(seq));
  next_ = seq + 1;
  synced_ = false;
  discontinuity_ = true;
}

// Drops everything up to `seq` and waits for the next packet known to start a frame.
void ReceiveBuffer::lose_through(std::int64_t seq) {
  packets_.erase(packets_.begin(), packets_.upper_bound(seq));
  missing_.erase(missing_.begin(), missing_.upper_bound(seq));
  given_up_.erase(given_up_.begin(), given_up_.upper_bound(seq));
  next_ = std::max(next_, seq + 1);
  delivering_ = true;
  synced_ = false;
  discontinuity_ = true;
}

bool ReceiveBuffer::is_start(std::map<std::int64_t, RtpPacket>::const_iterator it) const {
  if (it->first == first_ && !is_fu_continuation(it->second.payload)) {
    return true;
  }
  if (it == packets_.begin()) {
    return false;
  }
  const auto prev = std::prev(it);
  if (prev->first != it->first - 1) {
    return false;  // the packet before is missing
  }
  return prev->second.marker || prev->second.timestamp != it->second.timestamp;
}

bool ReceiveBuffer::find_frame_start() {
  for (auto it = packets_.lower_bound(next_); it != packets_.end(); ++it) {
    if (!is_start(it)) {
      continue;
    }
    const std::int64_t start = it->first;
    packets_.erase(packets_.begin(), it);
    missing_.erase(missing_.begin(), missing_.lower_bound(start));
    given_up_.erase(given_up_.begin(), given_up_.lower_bound(start));
    next_ = start;
    synced_ = true;
    return true;
  }
  return false;
}

std::optional<AssembledFrame> ReceiveBuffer::pop_frame() {
  while (true) {
    if (!highest_) {
      return std::nullopt;
    }
    if (!synced_ && !find_frame_start()) {
      return std::nullopt;
    }
    auto it = packets_.find(next_);
    if (it == packets_.end()) {
      if (!given_up_.contains(next_)) {
        return std::nullopt;
      }
      skip_hole(next_);
      continue;
    }
    const std::uint32_t timestamp = it->second.timestamp;
    std::vector<base::ByteView> payloads;
    std::int64_t seq = next_;
    bool complete = false;
    for (; it != packets_.end() && it->first == seq; ++it, ++seq) {
      if (it->second.timestamp != timestamp) {
        complete = true;  // the sender left the marker off; a new timestamp ends the frame
        break;
      }
      payloads.push_back(it->second.payload);
      if (it->second.marker) {
        ++seq;
        complete = true;
        break;
      }
    }
    if (!complete) {
      if (!given_up_.contains(seq)) {
        return std::nullopt;  // still waiting for it
      }
      skip_hole(seq);
      continue;
    }
    delivering_ = true;
    auto units = depacketize_h264(payloads);
    packets_.erase(packets_.begin(), packets_.lower_bound(seq));
    next_ = seq;
    if (!units) {
      discontinuity_ = true;
      loss_ = true;
      continue;
    }
    AssembledFrame frame{timestamp, std::move(*units), false, !discontinuity_};
    frame.keyframe = contains_idr(frame.nal_units);
    discontinuity_ = false;
    return frame;
  }
}

bool ReceiveBuffer::take_loss() {
  return std::exchange(loss_, false);
}

std::optional<Instant> ReceiveBuffer::next_deadline() const {
  std::optional<Instant> at;
  const auto consider = [&at](Instant t) { at = at ? std::min(*at, t) : t; };
  for (const auto& [seq, m] : missing_) {
    consider(m.first_seen + config_.give_up_after);
    if (m.nacks >= config_.max_nacks) {
      if (config_.max_nacks > 0) {
        consider(m.last_nack + config_.nack_interval);
      }
    } else if (m.nacks == 0) {
      consider(m.first_seen);
    } else {
      consider(m.last_nack + config_.nack_interval);
    }
  }
  return at;
}

}  // namespace webrtc::rtp
