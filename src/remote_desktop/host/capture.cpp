#include "src/remote_desktop/host/capture.hpp"

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/dispatch/queue.hpp"
#include "platform/mac/screen_capture/framework.hpp"
#include "platform/mac/screen_capture/stream.hpp"
#include "src/remote_desktop/host/encoder.hpp"
#include "src/remote_desktop/host/errors.hpp"

namespace quillmere::remote_desktop::host {
namespace {

namespace sc = mac::screen_capture;
namespace vt = mac::vt;

constexpr auto kStartWait = std::chrono::seconds(6);
constexpr std::uint32_t kMaxSide = 1920;

// Process-wide, looked up on first use; a failed load is retried on the next start.
struct Kit {
  void* handle = nullptr;
  const std::string* status = nullptr;
  const std::string* dirty = nullptr;
};

std::optional<Kit> load_kit() {
  static std::mutex mutex;
  static std::optional<Kit> kit;
  std::lock_guard lock(mutex);
  if (!kit) {
    void* handle = sc::open_framework(sc::kScreenCaptureKitPath, RTLD_LAZY);
    const std::string* status =
        handle ? sc::lookup_constant(handle, "SCStreamFrameInfoStatus") : nullptr;
    if (status == nullptr) {
      return std::nullopt;
    }
    kit = Kit{handle, status, sc::lookup_constant(handle, "SCStreamFrameInfoDirtyRects")};
  }
  return kit;
}

std::shared_ptr<dispatch::Queue> capture_queue() {
  static auto* queue = new std::shared_ptr<dispatch::Queue>(
      dispatch::make_serial_queue("quillmere.rd.capture"));  // never released
  return *queue;
}

// A one-message mailbox between a completion on a system thread and the waiting start.
template <class T>
class Answer {
 public:
  void send(T value) {
    std::lock_guard lock(mutex_);
    if (!value_) {
      value_ = std::move(value);
      ready_.notify_all();
    }
  }
  std::optional<T> wait() {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, kStartWait, [&] { return value_.has_value(); });
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

struct Pipeline {
  vt::PixelBufferRef last_image;
  std::uint64_t last_timestamp = 0;
  Encoder encoder;
  Capture::Clock::time_point origin;

  std::uint64_t next_timestamp() {
    const auto elapsed = Capture::Clock::now() - origin;
    const auto us =
        elapsed.count() > 0
            ? static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count())
            : 0;
    last_timestamp = us > last_timestamp ? us : last_timestamp + 1;
    return last_timestamp;
  }
};

struct Output {
  FrameSink sink;
  Kit kit;
  std::mutex pipeline_mutex;
  std::optional<Pipeline> pipeline;  // guarded by pipeline_mutex
  std::atomic<bool> active{true};
};

std::optional<std::int64_t> integer_at(const vt::Attachments& info, const std::string& key) {
  auto it = info.find(key);
  if (it == info.end() || !std::holds_alternative<std::int64_t>(it->second)) {
    return std::nullopt;
  }
  return std::get<std::int64_t>(it->second);
}

// The stream's output and delegate.
class StreamOutput : public sc::StreamOutput {
 public:
  explicit StreamOutput(std::shared_ptr<Output> output) : output_(std::move(output)) {}

  void did_output_sample_buffer(vt::SampleBufferRef sample, sc::OutputType type) override {
    if (!sample || type != sc::OutputType::kScreen ||
        !output_->active.load(std::memory_order_acquire)) {
      return;
    }
    std::optional<std::string> error;
    {
      std::lock_guard lock(output_->pipeline_mutex);
      if (!output_->pipeline) {
        return;
      }
      error = encode_sample(*output_->pipeline, *sample);
    }
    if (error) {
      output_->sink(std::move(*error));
    }
  }

  void did_stop_with_error(const sc::StreamError& /*error*/) override {
    if (output_->active.load(std::memory_order_acquire)) {
      output_->sink(std::string("capture_stopped"));
    }
  }

 private:
  // Under the pipeline lock. An encoder error code, or none (also for skipped frames).
  std::optional<std::string> encode_sample(Pipeline& pipeline, const vt::SampleBuffer& sample) {
    if (!sample.attachments || sample.attachments->empty()) {
      return std::nullopt;
    }
    const vt::Attachments& info = sample.attachments->front();
    const auto status = integer_at(info, *output_->kit.status);
    if (!status || *status != static_cast<std::int64_t>(sc::FrameStatus::kComplete)) {
      return std::nullopt;
    }
    if (pipeline.last_image && output_->kit.dirty != nullptr) {
      auto it = info.find(*output_->kit.dirty);
      if (it != info.end()) {
        const auto* rects = std::get_if<std::vector<vt::Rect>>(&it->second);
        if (rects != nullptr && rects->empty()) {
          return std::nullopt;  // nothing changed
        }
      }
    }
    if (!sample.image) {
      return std::nullopt;
    }
    pipeline.last_image = sample.image;
    auto encoded = pipeline.encoder.encode(pipeline.last_image, pipeline.next_timestamp());
    if (!encoded) {
      return encoded.error().code;
    }
    return std::nullopt;
  }

  std::shared_ptr<Output> output_;
};

using FilterAnswer = std::variant<std::shared_ptr<sc::ContentFilter>, std::string>;

// Asks for the shareable content and builds a filter for `display`, waiting at most 6 s.
base::Result<std::shared_ptr<sc::ContentFilter>> content_filter(std::uint32_t display) {
  if (!sc::lookup_class("SCShareableContent")) {
    return base::fail(errors::kScreenCaptureUnavailable);
  }
  auto answer = std::make_shared<Answer<FilterAnswer>>();
  sc::ShareableContent::get(false, true,
                            [answer, display](std::shared_ptr<sc::ShareableContent> content,
                                              std::optional<sc::StreamError>) {
                              if (!content) {
                                answer->send(std::string("shareable_content_unavailable"));
                                return;
                              }
                              const sc::ShareableDisplay* found = nullptr;
                              for (const auto& d : content->displays) {
                                if (d.display_id == display) {
                                  found = &d;
                                }
                              }
                              if (found == nullptr) {
                                answer->send(std::string("display_not_found"));
                              } else if (!sc::lookup_class("SCContentFilter")) {
                                answer->send(std::string("screen_capture_unavailable"));
                              } else if (auto filter = sc::ContentFilter::create(*found, {})) {
                                answer->send(std::move(filter));
                              } else {
                                answer->send(std::string("filter_failed"));
                              }
                            });
  auto result = answer->wait();
  if (!result) {
    return base::fail(errors::kCaptureTimeout, "no shareable content in time");
  }
  if (auto* code = std::get_if<std::string>(&*result)) {
    return base::fail(base::Error{*code});
  }
  return std::get<std::shared_ptr<sc::ContentFilter>>(*result);
}

}  // namespace

struct Capture::Parts {
  std::shared_ptr<Output> output;
  std::shared_ptr<StreamOutput> stream_output;
  std::shared_ptr<sc::Stream> stream;
};

OutputSize stream_size(std::uint32_t pixel_width, std::uint32_t pixel_height, double bounds_width,
                       double bounds_height) {
  std::uint64_t w = pixel_width;
  std::uint64_t h = pixel_height;
  if ((w > h) != (bounds_width > bounds_height)) {
    std::swap(w, h);
  }
  const std::uint64_t longer = std::max<std::uint64_t>({w, h, kMaxSide});
  auto side = [&](std::uint64_t v) {
    const std::uint64_t scaled = (v * kMaxSide / longer) & ~std::uint64_t{1};
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(scaled, 2));
  };
  return {side(w), side(h)};
}

Capture::Capture(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

base::Result<std::unique_ptr<Capture>> Capture::start(std::uint32_t display,
                                                      Clock::time_point origin, FrameSink sink,
                                                      std::function<bool()> still_current) {
  if (!sc::preflight_screen_capture_access()) {
    return base::fail(errors::kScreenRecordingDenied);
  }
  auto kit = load_kit();
  if (!kit) {
    return base::fail(errors::kScreenCaptureUnavailable);
  }
  const auto bounds = sc::display_bounds(display);
  const auto mode = sc::display_mode(display);
  if (!bounds || !mode || mode->pixel_width == 0 || mode->pixel_height == 0 ||
      !(bounds->width > 0) || !(bounds->height > 0)) {
    return base::fail(errors::kDisplayNotFound);
  }
  const OutputSize size =
      stream_size(mode->pixel_width, mode->pixel_height, bounds->width, bounds->height);
  auto filter = content_filter(display);
  if (!filter) {
    return base::fail(filter.error());
  }
  if (!still_current()) {
    return base::fail(errors::kCaptureCancelled);
  }
  if (!sc::lookup_class("SCStreamConfiguration")) {
    return base::fail(errors::kScreenCaptureUnavailable);
  }
  sc::StreamConfiguration config;
  config.width = size.width;
  config.height = size.height;
  config.pixel_format = vt::kPixelFormat420v;
  config.minimum_frame_interval = vt::Time{1, 30};
  config.shows_cursor = true;
  config.queue_depth = 3;
  auto encoder = Encoder::create(size.width, size.height, sink);
  if (!encoder) {
    return base::fail(encoder.error());
  }
  auto parts = std::make_unique<Parts>();
  parts->output = std::make_shared<Output>();
  parts->output->sink = std::move(sink);
  parts->output->kit = *kit;
  parts->output->pipeline.emplace(Pipeline{nullptr, 0, std::move(*encoder), origin});
  parts->stream_output = std::make_shared<StreamOutput>(parts->output);
  if (!sc::lookup_class("SCStream")) {
    return base::fail(errors::kScreenCaptureUnavailable);
  }
  parts->stream = sc::Stream::create(*filter, config, parts->stream_output);
  if (!parts->stream) {
    return base::fail(errors::kStreamUnavailable);
  }
  if (!parts->stream->add_stream_output(parts->stream_output, sc::OutputType::kScreen,
                                        capture_queue(), nullptr)) {
    return base::fail(errors::kStreamOutputFailed);
  }
  // From here on a failure drops the capture, which stops the stream.
  std::unique_ptr<Capture> capture(new Capture(std::move(parts)));
  if (!still_current()) {
    return base::fail(errors::kCaptureCancelled);
  }
  auto started = std::make_shared<Answer<bool>>();
  capture->parts_->stream->start_capture(
      [started](std::optional<sc::StreamError> error) { started->send(!error.has_value()); });
  auto ok = started->wait();
  if (!ok) {
    return base::fail(errors::kCaptureTimeout, "the stream did not start in time");
  }
  if (!*ok) {
    return base::fail(errors::kCaptureFailed);
  }
  return capture;
}

base::Status Capture::request_keyframe() {
  std::lock_guard lock(parts_->output->pipeline_mutex);
  auto& pipeline = parts_->output->pipeline;
  if (!pipeline) {
    return {};
  }
  pipeline->encoder.request_keyframe();
  if (!pipeline->last_image) {
    return {};
  }
  return pipeline->encoder.encode(pipeline->last_image, pipeline->next_timestamp());
}

base::Status Capture::rate(std::uint32_t bits_per_second) {
  std::lock_guard lock(parts_->output->pipeline_mutex);
  auto& pipeline = parts_->output->pipeline;
  if (!pipeline) {
    return {};
  }
  return pipeline->encoder.set_rate(bits_per_second);
}

Capture::~Capture() {
  if (!parts_) {
    return;
  }
  parts_->output->active.store(false, std::memory_order_seq_cst);
  parts_->stream->stop_capture();
  std::optional<Pipeline> pipeline;
  {
    std::lock_guard lock(parts_->output->pipeline_mutex);
    if (parts_->output->pipeline) {
      pipeline.emplace(std::move(*parts_->output->pipeline));
      parts_->output->pipeline.reset();
    }
  }
  // Dropping the encoder invalidates its session outside the lock.
  pipeline.reset();
}

}  // namespace quillmere::remote_desktop::host
