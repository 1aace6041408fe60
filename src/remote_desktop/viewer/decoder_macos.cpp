#include "src/remote_desktop/viewer/decoder_macos.hpp"

#include "platform/mac/video_toolbox/compression_session.hpp"
#include "src/remote_desktop/viewer/h264.hpp"

namespace quillmere::remote_desktop::viewer {
namespace {

namespace vt = mac::vt;
namespace dl = mac::display_layer;

// Stores `incoming` when it differs; true when it did.
bool replace_if_changed(base::Bytes& stored, const std::optional<base::Bytes>& incoming) {
  if (!incoming || *incoming == stored) {
    return false;
  }
  stored = *incoming;
  return true;
}

}  // namespace

bool hardware(const vt::FormatDescriptionRef& format) {
  if (!vt::is_hardware_decode_supported(vt::kCodecTypeH264)) {
    return false;
  }
  const vt::DecoderSpecification spec{.require_hardware_accelerated_decoder = true};
  std::unique_ptr<vt::DecompressionSession> probe;
  if (vt::DecompressionSession::create(format, &spec, nullptr, &probe) != vt::kNoErr) {
    return false;
  }
  probe->invalidate();
  return true;
}

Decoder::Decoder() : layer_(std::make_shared<dl::SampleBufferDisplayLayer>()) {
  layer_->set_video_gravity(dl::VideoGravity::kResizeAspect);
  layer_->set_autoresizing_mask(dl::kAutoresizingWidthSizable | dl::kAutoresizingHeightSizable);
}

void Decoder::flush() {
  layer_->flush();
  need_keyframe_ = true;
}

PushOutcome Decoder::push(const EncodedFrame& frame) {
  auto unit = h264::parse(frame.data);
  if (!unit) {
    return PushOutcome::kKeyframeNeeded;
  }
  const bool sps_changed = replace_if_changed(sps_, unit->sps);
  const bool pps_changed = replace_if_changed(pps_, unit->pps);
  if (sps_changed || pps_changed) {
    format_.reset();
    layer_->flush();
    need_keyframe_ = true;
  }
  if (!unit->vcl) {
    return PushOutcome::kNoPicture;
  }
  if (need_keyframe_ && !unit->idr) {
    return PushOutcome::kKeyframeNeeded;
  }
  if (layer_->status() == dl::LayerStatus::kFailed) {
    return PushOutcome::kKeyframeNeeded;
  }
  if (!format_) {
    if (sps_.empty() || pps_.empty()) {
      return PushOutcome::kKeyframeNeeded;
    }
    const std::vector<std::span<const std::uint8_t>> sets = {sps_, pps_};
    vt::FormatDescriptionRef format;
    if (vt::create_h264_format_description(sets, 4, &format) != vt::kNoErr) {
      return PushOutcome::kKeyframeNeeded;
    }
    hardware_ = viewer::hardware(format);
    format_ = std::move(format);
  }
  // With a hardware decoder the layer keeps up even when it says it is not ready.
  if (!layer_->is_ready_for_more_media_data() && !hardware_) {
    return PushOutcome::kKeyframeNeeded;
  }
  return enqueue(unit->data, frame.timestamp_us);
}

PushOutcome Decoder::enqueue(const base::Bytes& data, std::uint64_t timestamp_us) {
  // One copy into a block of exactly the data's size.
  std::vector<std::uint8_t> block(data.begin(), data.end());
  vt::SampleBufferRef sample;
  const vt::Time pts{static_cast<std::int64_t>(timestamp_us), 1'000'000};
  if (vt::create_ready_sample_buffer(std::move(block), format_, vt::kInvalidTime, pts,
                                     vt::kInvalidTime, &sample) != vt::kNoErr) {
    return PushOutcome::kKeyframeNeeded;
  }
  auto* attachments = sample->attachments_array(true);
  if (attachments == nullptr || attachments->empty()) {
    return PushOutcome::kKeyframeNeeded;
  }
  attachments->front()[vt::kSampleAttachmentKeyDisplayImmediately] = true;
  layer_->enqueue(std::move(sample));
  if (layer_->status() == dl::LayerStatus::kFailed) {
    return PushOutcome::kKeyframeNeeded;
  }
  need_keyframe_ = false;
  return PushOutcome::kShown;
}

}  // namespace quillmere::remote_desktop::viewer
