#include "platform/mac/display_layer/sample_buffer_display_layer.hpp"

#include <variant>

namespace mac::display_layer {
namespace {

bool displays_immediately(const vt::SampleBuffer& sample) {
  if (!sample.attachments || sample.attachments->empty()) {
    return false;
  }
  const auto& first = sample.attachments->front();
  auto it = first.find(vt::kSampleAttachmentKeyDisplayImmediately);
  return it != first.end() && std::holds_alternative<bool>(it->second) &&
         std::get<bool>(it->second);
}

}  // namespace

void SampleBufferDisplayLayer::fail(vt::OSStatus status) {
  status_ = LayerStatus::kFailed;
  error_ = status;
}

void SampleBufferDisplayLayer::enqueue(const vt::SampleBuffer& sample) {
  if (status_ == LayerStatus::kFailed) {
    return;
  }
  if (!sample.format || !sample.data) {
    fail(vt::kParameterErr);
    return;
  }
  if (!session_ || session_format_ != sample.format) {
    session_.reset();
    const vt::OSStatus created = vt::DecompressionSession::create(
        sample.format, nullptr,
        [this](vt::PixelBufferRef image, vt::Time pts) {
          std::lock_guard lock(picture_mutex_);
          pending_ = Picture{std::move(image), pts};
        },
        &session_);
    if (created != vt::kNoErr) {
      fail(created);
      return;
    }
    session_format_ = sample.format;
  }
  pending_.reset();
  const vt::OSStatus decoded = session_->decode_frame(sample);
  if (decoded != vt::kNoErr) {
    fail(decoded);
    return;
  }
  std::lock_guard lock(picture_mutex_);
  if (pending_ && displays_immediately(sample)) {
    latest_ = std::move(pending_);
    ++presented_;
    status_ = LayerStatus::kRendering;
  }
  pending_.reset();
}

void SampleBufferDisplayLayer::flush() {
  ++flushes_;
  if (session_) {
    session_->flush();
  }
  if (status_ == LayerStatus::kFailed) {
    // A failed layer starts over with a new decoder.
    session_.reset();
    session_format_.reset();
    status_ = LayerStatus::kUnknown;
    error_.reset();
  }
}

std::optional<Picture> SampleBufferDisplayLayer::latest_picture() const {
  std::lock_guard lock(picture_mutex_);
  return latest_;
}

}  // namespace mac::display_layer
