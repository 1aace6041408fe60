#include "platform/mac/screen_capture/synthetic_screen.hpp"

#include <thread>

namespace mac::screen_capture {

// One running stream: frames wait here for the stream's own thread.
struct SyntheticScreen::Channel {
  std::uint32_t display = 0;
  StreamSettings settings;
  StreamCallbacks callbacks;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<SyntheticFrame> frames;  // guarded by mutex
  std::optional<int> stop_error;      // guarded by mutex
  bool dropped = false;               // guarded by mutex

  void run();
};

namespace {

vt::SampleBufferRef sample_of(const SyntheticFrame& frame, const StreamSettings& settings) {
  auto sample = std::make_shared<vt::SampleBuffer>();
  if (frame.image &&
      (frame.image->width != settings.width || frame.image->height != settings.height)) {
    auto bgra = frame.image->to_bgra();
    sample->image =
        vt::PixelBuffer::from_bgra(bgra.data(), frame.image->width, frame.image->height,
                                   frame.image->width * 4, settings.width, settings.height);
  } else {
    sample->image = frame.image;
  }
  if (!frame.without_attachments) {
    vt::Attachments info;
    info[frame_status_key()] = static_cast<std::int64_t>(frame.status);
    if (frame.dirty_rects) {
      info[dirty_rects_key()] = *frame.dirty_rects;
    }
    sample->attachments = std::vector<vt::Attachments>{std::move(info)};
  }
  return sample;
}

class SyntheticStream : public SourceStream {
 public:
  SyntheticStream(std::shared_ptr<SyntheticScreen::Channel> channel, std::thread thread,
                  std::weak_ptr<SyntheticScreen> screen)
      : channel_(std::move(channel)), thread_(std::move(thread)), screen_(std::move(screen)) {}
  ~SyntheticStream() override {
    {
      std::lock_guard lock(channel_->mutex);
      channel_->dropped = true;
    }
    channel_->wake.notify_all();
    thread_.join();
    channel_.reset();
    if (auto screen = screen_.lock()) {
      screen->stream_dropped();
    }
  }

 private:
  std::shared_ptr<SyntheticScreen::Channel> channel_;
  std::thread thread_;
  std::weak_ptr<SyntheticScreen> screen_;
};

}  // namespace

void SyntheticScreen::Channel::run() {
  for (;;) {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return dropped || stop_error || !frames.empty(); });
    if (dropped) {
      return;
    }
    if (!frames.empty()) {
      SyntheticFrame frame = std::move(frames.front());
      frames.pop_front();
      lock.unlock();
      callbacks.on_sample(sample_of(frame, settings));
      continue;
    }
    const int error = *stop_error;
    lock.unlock();
    callbacks.on_stop(error);
    return;
  }
}

void SyntheticScreen::add_display(DisplayDescription display) {
  std::lock_guard lock(mutex_);
  displays_.push_back(std::move(display));
}

void SyntheticScreen::remove_display(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(displays_, [&](const DisplayDescription& d) { return d.id == id; });
  for (auto& weak : channels_) {
    if (auto channel = weak.lock(); channel && channel->display == id) {
      std::lock_guard channel_lock(channel->mutex);
      channel->stop_error = kStreamErrorNoDisplay;
      channel->wake.notify_all();
    }
  }
}

void SyntheticScreen::emit(std::uint32_t display, SyntheticFrame frame) {
  std::lock_guard lock(mutex_);
  for (auto& weak : channels_) {
    if (auto channel = weak.lock(); channel && channel->display == display) {
      std::lock_guard channel_lock(channel->mutex);
      channel->frames.push_back(frame);
      channel->wake.notify_all();
    }
  }
}

void SyntheticScreen::fail_next_start(int error) {
  std::lock_guard lock(mutex_);
  start_error_ = error;
}

void SyntheticScreen::hold_starts(bool hold) {
  std::lock_guard lock(mutex_);
  hold_starts_ = hold;
  changed_.notify_all();
}

std::size_t SyntheticScreen::running_streams() {
  std::lock_guard lock(mutex_);
  std::erase_if(channels_, [](const auto& weak) { return weak.expired(); });
  return channels_.size();
}

bool SyntheticScreen::wait_for_running_streams(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    std::erase_if(channels_, [](const auto& weak) { return weak.expired(); });
    return channels_.size() == n;
  });
}

void SyntheticScreen::stream_dropped() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

std::optional<StreamSettings> SyntheticScreen::last_settings() {
  std::lock_guard lock(mutex_);
  return last_settings_;
}

std::vector<DisplayDescription> SyntheticScreen::displays() {
  std::lock_guard lock(mutex_);
  return displays_;
}

std::unique_ptr<SourceStream> SyntheticScreen::start(const StreamSettings& settings,
                                                     StreamCallbacks callbacks, int* error) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !hold_starts_; });
  if (start_error_) {
    *error = *start_error_;
    start_error_.reset();
    return nullptr;
  }
  const bool known = std::any_of(displays_.begin(), displays_.end(),
                                 [&](const auto& d) { return d.id == settings.display; });
  if (!known) {
    *error = kStreamErrorNoDisplay;
    return nullptr;
  }
  auto channel = std::make_shared<Channel>();
  channel->display = settings.display;
  channel->settings = settings;
  channel->callbacks = std::move(callbacks);
  channels_.push_back(channel);
  last_settings_ = settings;
  std::thread thread([channel] { channel->run(); });
  changed_.notify_all();
  return std::make_unique<SyntheticStream>(std::move(channel), std::move(thread), weak_from_this());
}

}  // namespace mac::screen_capture
