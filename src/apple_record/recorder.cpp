#include "src/apple_record/recorder.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/crypto.hpp"
#include "platform/base/hex.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/runtime/oneshot.hpp"
#include "src/apple_control/capture.hpp"
#include "src/apple_record/encoder.hpp"
#include "src/apple_record/errors.hpp"
#include "src/control/files.hpp"
#include "src/control/time.hpp"

namespace quillmere::apple_record {
namespace {

using apple_control::CaptureMode;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using Outcome = base::Result<base::Json>;

// One answer for whoever is waiting; the first send wins.
struct Reply {
  std::mutex mutex;
  std::optional<runtime::OneshotSender<Outcome>> tx;  // guarded by mutex

  bool send(Outcome value) {
    auto sender = take();
    return sender && std::move(*sender).send(std::move(value));
  }

  // Claims the answer without giving it yet, so nobody else can.
  std::optional<runtime::OneshotSender<Outcome>> take() {
    std::lock_guard lock(mutex);
    auto sender = std::move(tx);
    tx.reset();
    return sender;
  }
};
using ReplyRef = std::shared_ptr<Reply>;

std::pair<ReplyRef, runtime::OneshotReceiver<Outcome>> make_reply() {
  auto [tx, rx] = runtime::oneshot<Outcome>();
  auto reply = std::make_shared<Reply>();
  reply->tx.emplace(std::move(tx));
  return {reply, std::move(rx)};
}

dispatch::Queue& timer_queue() {
  static auto* queue = new std::shared_ptr<dispatch::Queue>(
      dispatch::make_serial_queue("cn.quillmere.record.timer"));
  return **queue;
}

dispatch::Queue& encode_queue() {
  static auto* queue = new std::shared_ptr<dispatch::Queue>(
      dispatch::make_serial_queue("cn.quillmere.record.encode"));
  return **queue;
}

struct StopRequest {
  std::string reason;
  Seconds duration{0};
};

struct State {
  std::vector<ReplyRef> waiters;
  std::optional<Clock::time_point> started;
  std::optional<StopRequest> stop_request;
  base::Json status_map;
  std::uint64_t frames = 0;
  std::uint64_t dropped = 0;
  CaptureMode mode = CaptureMode::native;
  std::uint8_t failures = 0;

  Seconds elapsed(Clock::time_point now) const {
    return started ? Seconds(now - *started) : Seconds(0);
  }

  base::Json report() const {
    base::Json out = status_map;
    const Seconds d = stop_request ? stop_request->duration : elapsed(Clock::now());
    const std::int64_t ms = std::max<std::int64_t>(std::llround(d.count() * 1000), 1);
    out["durationMs"] = ms;
    out["frames"] = frames;
    out["droppedFrames"] = dropped;
    out["actualFps"] =
        static_cast<double>(std::llround(static_cast<double>(frames) * 100000 / ms)) / 100;
    return out;
  }
};

struct Session : std::enable_shared_from_this<Session> {
  apple_control::RecordOptions options;
  std::mutex encoder_mutex;
  std::unique_ptr<Encoder> encoder;  // guarded by encoder_mutex; encode queue only
  std::mutex state_mutex;
  State state;  // guarded by state_mutex
  std::atomic<bool> in_flight{false};
  std::atomic<bool> expired{false};
};
using SessionRef = std::shared_ptr<Session>;

struct Recorder {
  SessionRef current;
  std::optional<base::Json> last_finished;
  std::optional<base::Json> last_error;
};

// RECORDER: taken before any session's state lock.
std::mutex& recorder_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

Recorder& recorder() {
  static auto* r = new Recorder();
  return *r;
}

constexpr std::uint8_t MAX_FAILURES = 15;

// The frame a capture produced: its bitmap and sizes, or the capture's code.
struct Frame {
  appkit::BitmapRef image;
  apple_control::SnapshotSizes sizes;
};
using Captured = base::Result<Frame>;

// What only the first sample carries: the prepared output and the start call's reply.
struct First {
  std::optional<control::RecordingOutput> output;
  ReplyRef reply;
};
using FirstRef = std::shared_ptr<First>;

void sample(const SessionRef& s, FirstRef first);
void schedule(const SessionRef& s, std::uint64_t n);
void request_stop(const SessionRef& s, const std::string& reason, ReplyRef waiter);
void finish(const SessionRef& s);
void complete(const SessionRef& s, Outcome result);
void expire(const SessionRef& s);

SessionRef new_session(apple_control::RecordOptions options) {
  auto s = std::make_shared<Session>();
  std::array<std::uint8_t, 32> raw{};
  (void)base::secure_random(raw);  // a failure leaves zeros: the id is a label, not a secret
  s->state.status_map = base::Json{{"recording", true},
                                   {"recordingId", base::hex_lower(raw).substr(0, 24)},
                                   {"mode", apple_control::mode_text(options.mode)},
                                   {"targetFps", options.fps},
                                   {"maxSeconds", options.max_seconds},
                                   {"codec", "h264"}};
  s->state.mode = options.mode;
  s->options = std::move(options);
  return s;
}

bool settle(const SessionRef& s, const Outcome& result) {
  std::lock_guard rec_lock(recorder_mutex());
  Recorder& r = recorder();
  if (r.current != s) {
    return false;
  }
  std::lock_guard lock(s->state_mutex);
  State& st = s->state;
  if (!st.stop_request) {
    st.stop_request = StopRequest{"control_stopped", Seconds(0)};
  }
  r.current.reset();
  if (result) {
    r.last_finished = *result;
  } else {
    const auto id = st.status_map.find("recordingId");
    r.last_error = control::recording_failure(id != st.status_map.end() ? *id : base::Json(),
                                              result.error().code);
  }
  for (const auto& w : st.waiters) {
    w->send(result);
  }
  st.waiters.clear();
  return true;
}

void complete(const SessionRef& s, Outcome result) {
  std::unique_ptr<Encoder> released;
  {
    std::lock_guard lock(s->encoder_mutex);
    released = std::move(s->encoder);
  }
  released.reset();
  settle(s, result);
}

void expire(const SessionRef& s) {
  s->expired = true;
  if (settle(s, base::fail(errors::kTimeout, "recording abandoned"))) {
    encode([s] {
      std::unique_ptr<Encoder> released;
      std::lock_guard lock(s->encoder_mutex);
      released = std::move(s->encoder);
    });
  }
}

Outcome publish(const SessionRef& s) {
  std::lock_guard lock(s->encoder_mutex);
  if (!s->encoder || s->encoder->status() != Mp4Writer::Status::completed) {
    return base::fail(errors::kInternalError, "writer did not complete");
  }
  auto published = s->encoder->output().publish(s->expired);
  if (!published) {
    const auto kind = published.error().kind;
    return base::fail(kind == control::IoError::Kind::timed_out ? errors::kTimeout
                      : kind == control::IoError::Kind::rule    ? errors::kInvalidParams
                                                                : errors::kInternalError,
                      "recording not published");
  }
  std::lock_guard state_lock(s->state_mutex);
  base::Json final_status = s->state.report();
  final_status["recording"] = false;
  final_status["sha256"] = published->sha256;
  final_status["bytes"] = published->bytes;
  final_status["stopReason"] =
      s->state.stop_request ? s->state.stop_request->reason : "control_stopped";
  return final_status;
}

void finish(const SessionRef& s) {
  if (s->expired) {
    return;
  }
  std::lock_guard lock(s->encoder_mutex);
  if (!s->encoder) {
    return;
  }
  std::int64_t end = 0;
  {
    std::lock_guard state_lock(s->state_mutex);
    auto& stop = *s->state.stop_request;
    const std::int64_t recorded = std::llround(stop.duration.count() * 600);
    end = std::max({recorded, s->encoder->last_pts() + 1,
                    static_cast<std::int64_t>(600 / std::max<std::uint32_t>(s->options.fps, 30))});
    stop.duration = Seconds(static_cast<double>(end) / 600);
  }
  (void)s->encoder->finish(end);  // a failure shows as a writer that did not complete
  encode([s] {
    if (!s->expired) {
      complete(s, publish(s));
    }
  });
}

void request_stop(const SessionRef& s, const std::string& reason, ReplyRef waiter) {
  std::lock_guard lock(s->state_mutex);
  State& st = s->state;
  if (waiter) {
    st.waiters.push_back(waiter);
  }
  if (st.stop_request) {
    return;
  }
  if (!waiter) {
    // An internal stop has nobody to time it out, so a watchdog does.
    const auto limit = std::chrono::seconds(reason == "user" ? 12 : 4);
    std::weak_ptr<Session> weak = s;
    timer_queue().after(limit, [weak] {
      if (auto alive = weak.lock()) {
        expire(alive);
      }
    });
  }
  const Seconds max(static_cast<double>(s->options.max_seconds));
  const Seconds duration = std::min(st.elapsed(Clock::now()), max);
  const bool at_limit = static_cast<std::uint64_t>(duration.count()) == s->options.max_seconds;
  st.stop_request = StopRequest{at_limit ? "max_seconds" : reason, duration};
  if (st.started) {
    encode([s] { finish(s); });
  }
}

Outcome initialize(const SessionRef& s, control::RecordingOutput output, const Frame& frame) {
  auto encoder =
      Encoder::create(std::move(output), frame.sizes, s->options.fps, s->options.max_width);
  if (!encoder) {
    return base::fail(encoder.error());
  }
  auto appended = (*encoder)->append(*frame.image, std::chrono::nanoseconds(0));
  if (!appended) {
    return base::fail(appended.error());
  }
  if (*appended != Encoder::Appended::appended) {
    return base::fail(errors::kInternalError, "first frame not appended");
  }
  // The slot is filled before the state lock is taken, so the encoder lock always comes first.
  const VideoSize size = (*encoder)->size();
  const std::string path = (*encoder)->output().final_path().string();
  {
    std::lock_guard enc_lock(s->encoder_mutex);
    s->encoder = std::move(*encoder);
  }
  std::unique_lock rec_lock(recorder_mutex());
  if (s->expired) {
    rec_lock.unlock();
    std::lock_guard enc_lock(s->encoder_mutex);
    s->encoder.reset();
    return base::fail(errors::kTimeout, "recording abandoned before its first frame");
  }
  recorder().last_error.reset();
  std::unique_lock lock(s->state_mutex);
  rec_lock.unlock();
  State& st = s->state;
  st.status_map["path"] = path;
  st.status_map["startedAt"] = control::timestamp();
  st.status_map["logicalSize"] = {{"width", frame.sizes.logical_width},
                                  {"height", frame.sizes.logical_height}};
  st.status_map["pixelSize"] = {{"width", size.width}, {"height", size.height}};
  st.status_map["scaleFactor"] = frame.sizes.scale_factor;
  st.frames = 1;
  st.started = Clock::now();
  base::Json result = st.status_map;
  const bool stopping = st.stop_request.has_value();
  lock.unlock();
  if (stopping) {
    finish(s);
  } else {
    schedule(s, 1);
  }
  return result;
}

void handle_first(const SessionRef& s, const FirstRef& first, Captured frame) {
  if (s->expired) {
    first->output.reset();
    first->reply->send(base::fail(errors::kTimeout, "recording abandoned before its first frame"));
    return;
  }
  Outcome result =
      frame ? initialize(s, std::move(*first->output), *frame) : base::fail(frame.error());
  if (!result) {
    complete(s, base::fail(result.error()));
  }
  first->reply->send(std::move(result));
}

void handle_later(const SessionRef& s, Clock::time_point sampled, Captured frame) {
  s->in_flight = false;
  std::unique_lock lock(s->state_mutex);
  State& st = s->state;
  if (st.stop_request) {
    return;
  }
  if (!frame) {
    st.failures = static_cast<std::uint8_t>(std::min(st.failures + 1, 255));
    if (st.failures >= MAX_FAILURES) {
      st.dropped += 1;
      lock.unlock();
      request_stop(s, "control_stopped", nullptr);
      return;
    }
  } else {
    st.failures = 0;
  }
  const auto elapsed = sampled - *st.started;
  lock.unlock();
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() >= s->options.max_seconds) {
    request_stop(s, "max_seconds", nullptr);
    return;
  }
  if (!frame) {
    std::lock_guard relock(s->state_mutex);
    st.dropped += 1;
    return;
  }
  std::unique_lock enc_lock(s->encoder_mutex);
  if (!s->encoder) {
    return;
  }
  auto appended = s->encoder->append(*frame->image, elapsed);
  enc_lock.unlock();
  if (!appended) {
    complete(s, base::fail(appended.error()));
    return;
  }
  std::lock_guard relock(s->state_mutex);
  (*appended == Encoder::Appended::appended ? st.frames : st.dropped) += 1;
}

void sample(const SessionRef& s, FirstRef first) {
  apple_control::CaptureOptions options;
  {
    std::lock_guard lock(s->state_mutex);
    options.mode = s->state.mode;
  }
  options.rect = s->options.rect;
  options.frame_tag = s->options.frame_tag;
  options.max_width = s->options.max_width;
  const Clock::time_point sampled = Clock::now();
  apple_control::capture_frame(
      options, draw_native, [s, first, sampled](base::Result<apple_control::Snapshot> snap) {
        Captured frame = base::fail(errors::kInternalError, "empty frame");
        if (!snap) {
          frame = base::fail(snap.error());
        } else if (snap->image && snap->image->width > 0 && snap->image->height > 0) {
          frame = Frame{snap->image, snap->sizes};
        }
        encode([s, first, sampled, frame = std::move(frame)]() mutable {
          if (first) {
            handle_first(s, first, std::move(frame));
          } else {
            handle_later(s, sampled, std::move(frame));
          }
        });
      });
}

void tick(const SessionRef& s, std::uint64_t n) {
  std::unique_lock lock(s->state_mutex);
  State& st = s->state;
  if (st.stop_request) {
    return;
  }
  const Seconds elapsed = st.elapsed(Clock::now());
  const double fps = s->options.fps;
  const auto due = static_cast<std::uint64_t>(std::floor(fps * elapsed.count()));
  const std::uint64_t f = std::max(n, due);
  if (static_cast<std::uint64_t>(elapsed.count()) >= s->options.max_seconds) {
    const std::uint64_t total = static_cast<std::uint64_t>(s->options.fps) * s->options.max_seconds;
    st.dropped += total > n ? total - n : 0;
    lock.unlock();
    request_stop(s, "max_seconds", nullptr);
    return;
  }
  const bool was_busy = s->in_flight.exchange(true);
  st.dropped += (f - n) + (was_busy ? 1 : 0);
  lock.unlock();
  if (!was_busy) {
    sample(s, nullptr);
  }
  schedule(s, f + 1);
}

void schedule(const SessionRef& s, std::uint64_t n) {
  Seconds delay;
  {
    std::lock_guard lock(s->state_mutex);
    const State& st = s->state;
    const Seconds due(std::min(static_cast<double>(n) / s->options.fps,
                               static_cast<double>(s->options.max_seconds)));
    if (!st.started) {
      delay = due;
    } else {
      const Seconds reference =
          st.stop_request ? st.stop_request->duration : st.elapsed(Clock::now());
      delay = std::max(due - reference, Seconds(0));
    }
  }
  const auto ms =
      std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(delay.count() * 1000)));
  timer_queue().after(ms, [s, n] { tick(s, n); });
}

}  // namespace

void encode(std::function<void()> work) {
  encode_queue().async(std::move(work));
}

asio::awaitable<base::Result<base::Json>> start(apple_control::RecordOptions options) {
  auto s = new_session(std::move(options));
  auto [reply, rx] = make_reply();
  {
    std::lock_guard lock(recorder_mutex());
    if (recorder().current) {
      co_return base::fail(errors::kAlreadyRecording, "a recording is running");
    }
    recorder().current = s;
  }
  encode([s, reply = reply] {
    auto roots = control::Roots::system();
    std::optional<std::filesystem::path> out;
    if (s->options.out_path) {
      out = *s->options.out_path;
    }
    auto output =
        roots ? control::RecordingOutput::prepare(*roots, out) : tl::unexpected(roots.error());
    if (!output) {
      complete(s, base::fail(errors::kInvalidParams, "recording output not prepared"));
      reply->send(base::fail(errors::kInvalidParams, "recording output not prepared"));
      return;
    }
    auto first = std::make_shared<First>();
    first->output.emplace(std::move(*output));
    first->reply = reply;
    sample(s, std::move(first));
  });
  auto result = co_await rx.recv();
  if (!result) {
    co_return base::fail(errors::kInternalError, "start result dropped");
  }
  co_return std::move(*result);
}

asio::awaitable<base::Result<base::Json>> stop(std::string reason) {
  auto [reply, rx] = make_reply();
  SessionRef s;
  {
    std::lock_guard lock(recorder_mutex());
    s = recorder().current;
    if (!s) {
      co_return base::fail(errors::kNotRecording, "no recording is running");
    }
    request_stop(s, reason, reply);
  }
  const auto limit = std::chrono::seconds(reason == "user" ? 12 : 4);
  timer_queue().after(limit, [s, reply = reply] {
    // Abandon the recording before answering, so the caller sees it settled.
    if (auto sender = reply->take()) {
      expire(s);
      std::move(*sender).send(base::fail(errors::kTimeout, "recording did not stop in time"));
    }
  });
  auto result = co_await rx.recv();
  if (!result) {
    co_return base::fail(errors::kInternalError, "stop result dropped");
  }
  co_return std::move(*result);
}

base::Json status() {
  std::lock_guard lock(recorder_mutex());
  const Recorder& r = recorder();
  base::Json out;
  if (r.current) {
    std::lock_guard state_lock(r.current->state_mutex);
    out = r.current->state.report();
  } else {
    out = base::Json{{"recording", false}};
  }
  if (r.last_finished) {
    out["lastFinished"] = *r.last_finished;
  }
  if (r.last_error && !r.current) {
    out["lastError"] = *r.last_error;
  }
  return out;
}

void set_mode(CaptureMode mode) {
  std::lock_guard lock(recorder_mutex());
  const SessionRef& s = recorder().current;
  if (s && !s->options.rect && !s->options.frame_tag) {
    std::lock_guard state_lock(s->state_mutex);
    s->state.mode = mode;
  }
}

}  // namespace quillmere::apple_record
