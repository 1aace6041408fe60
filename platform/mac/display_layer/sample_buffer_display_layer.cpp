#include "platform/mac/display_layer/sample_buffer_display_layer.hpp"

#include <variant>

namespace mac::display_layer {
namespace {

constexpr std::uint64_t kTagDisplayImmediately = 1;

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

SampleBufferDisplayLayer::~SampleBufferDisplayLayer() {
  // The session's thread calls back into this object: stop it first.
  session_.reset();
}

std::optional<vt::OSStatus> SampleBufferDisplayLayer::error() const {
  std::lock_guard lock(picture_mutex_);
  return error_;
}

bool SampleBufferDisplayLayer::is_ready_for_more_media_data() const {
  return ready_ && (!session_ || session_->frames_pending() < kReadyQueueLimit);
}

void SampleBufferDisplayLayer::fail(vt::OSStatus status) {
  {
    std::lock_guard lock(picture_mutex_);
    if (status_.load() == LayerStatus::kFailed) {
      return;
    }
    error_ = status;
    status_.store(LayerStatus::kFailed);
  }
  std::lock_guard lock(callbacks_mutex_);
  if (on_failure_) {
    on_failure_(status);
  }
}

void SampleBufferDisplayLayer::decoded(vt::OSStatus status, vt::PixelBufferRef image, vt::Time pts,
                                       std::uint64_t tag) {
  if (status != vt::kNoErr) {
    fail(status);
    return;
  }
  if ((tag & kTagDisplayImmediately) == 0 || status_.load() == LayerStatus::kFailed) {
    return;
  }
  Picture picture{std::move(image), pts};
  {
    std::lock_guard lock(picture_mutex_);
    latest_ = picture;
    status_.store(LayerStatus::kRendering);
  }
  ++presented_;
  std::lock_guard lock(callbacks_mutex_);
  if (renderer_) {
    renderer_(picture);
  }
}

void SampleBufferDisplayLayer::enqueue(vt::SampleBufferRef sample) {
  if (status_.load() == LayerStatus::kFailed) {
    return;
  }
  if (!sample || !sample->format || !sample->data) {
    fail(vt::kParameterErr);
    return;
  }
  if (!session_ || session_format_ != sample->format) {
    session_.reset();
    const vt::OSStatus created = vt::DecompressionSession::create(
        sample->format, nullptr,
        [this](vt::OSStatus status, vt::PixelBufferRef image, vt::Time pts, std::uint64_t tag) {
          decoded(status, std::move(image), pts, tag);
        },
        &session_);
    if (created != vt::kNoErr) {
      fail(created);
      return;
    }
    session_format_ = sample->format;
  }
  const std::uint64_t tag = displays_immediately(*sample) ? kTagDisplayImmediately : 0;
  if (const vt::OSStatus queued = session_->decode_frame_async(std::move(sample), tag);
      queued != vt::kNoErr) {
    fail(queued);
  }
}

void SampleBufferDisplayLayer::flush() {
  ++flushes_;
  if (session_) {
    session_->flush();
  }
  if (status_.load() == LayerStatus::kFailed) {
    // A failed layer starts over with a new decoder.
    session_.reset();
    session_format_.reset();
    std::lock_guard lock(picture_mutex_);
    status_.store(LayerStatus::kUnknown);
    error_.reset();
  }
}

void SampleBufferDisplayLayer::set_renderer(Renderer renderer) {
  std::lock_guard lock(callbacks_mutex_);
  renderer_ = std::move(renderer);
}

void SampleBufferDisplayLayer::set_failure_callback(FailureCallback callback) {
  std::lock_guard lock(callbacks_mutex_);
  on_failure_ = std::move(callback);
}

void SampleBufferDisplayLayer::wait_until_idle() {
  if (session_) {
    session_->wait_for_asynchronous_frames();
  }
}

std::optional<Picture> SampleBufferDisplayLayer::latest_picture() const {
  std::lock_guard lock(picture_mutex_);
  return latest_;
}

}  // namespace mac::display_layer
