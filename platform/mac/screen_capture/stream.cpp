#include "platform/mac/screen_capture/stream.hpp"

#include <atomic>
#include <mutex>

#include "platform/mac/video_toolbox/pixel_buffer.hpp"

namespace mac::screen_capture {

struct Stream::Shared {
  std::mutex mutex;  // guards the fields below
  std::shared_ptr<StreamOutput> output;
  std::shared_ptr<dispatch::Queue> queue;
  std::shared_ptr<StreamOutput> delegate;
  std::unique_ptr<SourceStream> source;
  bool stopped = false;  // a source that starts after stop_capture is dropped at once
  // Samples handed to the queue and not yet handled; above the depth new ones are dropped.
  std::atomic<int> pending{0};
  int depth = 8;
};

void ShareableContent::get(
    bool /*excluding_desktop_windows*/, bool /*on_screen_windows_only*/,
    std::function<void(std::shared_ptr<ShareableContent>, std::optional<StreamError>)> completion) {
  dispatch::global_queue().async([completion = std::move(completion)] {
    auto content = std::make_shared<ShareableContent>();
    for (const auto& d : screen_source()->displays()) {
      content->displays.push_back(ShareableDisplay{d.id, static_cast<std::uint32_t>(d.bounds.width),
                                                   static_cast<std::uint32_t>(d.bounds.height)});
    }
    completion(std::move(content), std::nullopt);
  });
}

std::shared_ptr<ContentFilter> ContentFilter::create(const ShareableDisplay& display,
                                                     const std::vector<std::uint32_t>& excluding) {
  if (!excluding.empty()) {
    return nullptr;
  }
  auto filter = std::make_shared<ContentFilter>();
  filter->display_id = display.display_id;
  return filter;
}

std::shared_ptr<Stream> Stream::create(std::shared_ptr<ContentFilter> filter,
                                       StreamConfiguration configuration,
                                       std::shared_ptr<StreamOutput> delegate) {
  if (!filter || configuration.pixel_format != vt::kPixelFormat420v || configuration.width < 2 ||
      configuration.height < 2 || configuration.width % 2 != 0 || configuration.height % 2 != 0) {
    return nullptr;
  }
  std::shared_ptr<Stream> stream(new Stream());
  stream->filter_ = std::move(filter);
  stream->configuration_ = configuration;
  stream->shared_ = std::make_shared<Shared>();
  stream->shared_->delegate = std::move(delegate);
  stream->shared_->depth = configuration.queue_depth < 1 ? 1 : configuration.queue_depth;
  return stream;
}

bool Stream::add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type,
                               std::shared_ptr<dispatch::Queue> queue, StreamError* error) {
  std::lock_guard lock(shared_->mutex);
  if (!output || !queue || type != OutputType::kScreen || shared_->output) {
    if (error != nullptr) {
      *error = StreamError{-3801, "output not accepted"};
    }
    return false;
  }
  shared_->output = std::move(output);
  shared_->queue = std::move(queue);
  return true;
}

void Stream::start_capture(std::function<void(std::optional<StreamError>)> completion) {
  StreamSettings settings;
  settings.display = filter_->display_id;
  settings.width = configuration_.width;
  settings.height = configuration_.height;
  settings.minimum_frame_interval = configuration_.minimum_frame_interval;
  settings.shows_cursor = configuration_.shows_cursor;
  std::weak_ptr<Shared> weak = shared_;
  StreamCallbacks callbacks;
  callbacks.on_sample = [weak](vt::SampleBufferRef sample) {
    auto shared = weak.lock();
    if (!shared) {
      return;
    }
    std::lock_guard lock(shared->mutex);
    if (!shared->output || shared->pending.load() >= shared->depth) {
      return;
    }
    ++shared->pending;
    shared->queue->async([shared, output = shared->output, sample = std::move(sample)] {
      output->did_output_sample_buffer(sample, OutputType::kScreen);
      --shared->pending;
    });
  };
  callbacks.on_stop = [weak](int code) {
    auto shared = weak.lock();
    if (!shared) {
      return;
    }
    std::lock_guard lock(shared->mutex);
    if (!shared->delegate || !shared->queue) {
      return;
    }
    shared->queue->async([delegate = shared->delegate, code] {
      delegate->did_stop_with_error(StreamError{code, "the stream stopped"});
    });
  };
  dispatch::global_queue().async([shared = shared_, settings, callbacks = std::move(callbacks),
                                  completion = std::move(completion)]() mutable {
    int error = 0;
    auto source = screen_source()->start(settings, std::move(callbacks), &error);
    if (!source) {
      completion(
          StreamError{error == 0 ? kStreamErrorFailedToStart : error, "the source did not start"});
      return;
    }
    {
      std::lock_guard lock(shared->mutex);
      if (!shared->stopped) {
        shared->source = std::move(source);
      }
    }
    source.reset();
    completion(std::nullopt);
  });
}

void Stream::stop_capture() {
  std::unique_ptr<SourceStream> source;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    source = std::move(shared_->source);
  }
  // Dropped outside the lock: the source's callbacks take it.
  source.reset();
}

Stream::~Stream() {
  stop_capture();
}

}  // namespace mac::screen_capture
