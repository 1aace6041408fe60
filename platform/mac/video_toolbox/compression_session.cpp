#include "platform/mac/video_toolbox/compression_session.hpp"

#include <libyuv.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace mac::vt {
namespace {

constexpr std::uint32_t kDefaultBitRate = 2'000'000;
// A real-time session drops frames that wait behind this many others instead of falling behind.
constexpr std::size_t kRealTimeBacklog = 3;

struct Faults {
  std::mutex mutex;
  bool encoder_available = true;
  std::optional<std::pair<Property, OSStatus>> property;
  std::optional<OSStatus> encode;
  std::atomic<std::uint64_t> property_calls{0};
};

Faults& faults() {
  static auto* f = new Faults();  // never destroyed: output threads may outlive statics
  return *f;
}

struct Pending {
  PixelBufferRef buffer;
  Time presentation_time;
  bool force_key_frame = false;
};

std::uint8_t nal_type(const std::uint8_t* nal) {
  return nal[0] & 0x1F;
}

// Skips the start code in front of one of openh264's NAL units.
std::span<const std::uint8_t> strip_start_code(const std::uint8_t* p, int length) {
  int at = 0;
  while (at + 1 < length && p[at] == 0) {
    ++at;
  }
  if (at >= 2 && p[at] == 1) {
    ++at;
  } else {
    at = 0;
  }
  return {p + at, static_cast<std::size_t>(length - at)};
}

}  // namespace

struct CompressionSession::State {
  std::int32_t width = 0;
  std::int32_t height = 0;
  CompressionOutputCallback callback = nullptr;
  void* refcon = nullptr;

  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  std::deque<Pending> queue;
  bool invalidated = false;
  bool started = false;  // the first frame was submitted; real-time and profile are fixed
  bool real_time = false;
  ProfileLevel profile = ProfileLevel::kH264MainAutoLevel;
  std::uint32_t bit_rate = 0;
  std::uint32_t key_frame_interval = 0;
  bool bit_rate_changed = false;
  std::thread worker;

  // Output thread only.
  ISVCEncoder* encoder = nullptr;
  FormatDescriptionRef format;
  std::vector<std::uint8_t> i420;

  void run();
  bool open_encoder();
  void encode_one(const Pending& frame, std::uint32_t bit_rate_update);
};

namespace {
constexpr int kEncoderThreads = 4;
}  // namespace

bool CompressionSession::State::open_encoder() {
  if (WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr) {
    encoder = nullptr;
    return false;
  }
  int trace = WELS_LOG_ERROR;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  SEncParamExt param;
  encoder->GetDefaultParams(&param);
  std::lock_guard lock(mutex);
  // openh264's screen-content mode makes IDR pictures of its own accord, which the host
  // counts on not happening, and it has no non-real-time camera mode; real time shows only in
  // the backlog rule of run().
  param.iUsageType = CAMERA_VIDEO_REAL_TIME;
  param.iPicWidth = width;
  param.iPicHeight = height;
  param.iRCMode = RC_BITRATE_MODE;
  param.iTargetBitrate = static_cast<int>(bit_rate == 0 ? kDefaultBitRate : bit_rate);
  param.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  param.fMaxFrameRate = 30;
  // Skipping is left to the backlog rule in run(), so a frame is dropped only when late.
  param.bEnableFrameSkip = false;
  param.uiIntraPeriod = key_frame_interval;
  // Keyframes come from the interval and from requests only, as the caller counts on.
  param.bEnableSceneChangeDetect = false;
  // The same parameter sets with every keyframe, so a decoder sees no format change.
  param.eSpsPpsIdStrategy = CONSTANT_ID;
  // Screen pictures are large and the viewer waits for each one: several threads, each on a
  // slice of the picture, and the fastest search, which costs little on mostly still content.
  const int slices = std::clamp((height + 15) / 16, 1, kEncoderThreads);
  param.iMultipleThreadIdc = slices;
  param.iComplexityMode = LOW_COMPLEXITY;
  param.iSpatialLayerNum = 1;
  param.iEntropyCodingModeFlag = profile == ProfileLevel::kH264MainAutoLevel ? 1 : 0;
  SSpatialLayerConfig& layer = param.sSpatialLayers[0];
  layer.iVideoWidth = width;
  layer.iVideoHeight = height;
  layer.fFrameRate = 30;
  layer.iSpatialBitrate = param.iTargetBitrate;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.uiProfileIdc = profile == ProfileLevel::kH264MainAutoLevel ? PRO_MAIN : PRO_BASELINE;
  layer.uiLevelIdc = LEVEL_UNKNOWN;
  layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(slices);
  bit_rate_changed = false;
  if (encoder->InitializeExt(&param) != 0) {
    WelsDestroySVCEncoder(encoder);
    encoder = nullptr;
    return false;
  }
  return true;
}

void CompressionSession::State::encode_one(const Pending& frame, std::uint32_t bit_rate_update) {
  if (bit_rate_update != 0) {
    SBitrateInfo info{SPATIAL_LAYER_ALL, static_cast<int>(bit_rate_update)};
    encoder->SetOption(ENCODER_OPTION_BITRATE, &info);
  }
  const int w = width;
  const int h = height;
  i420.resize(static_cast<std::size_t>(w) * h * 3 / 2);
  std::uint8_t* y = i420.data();
  std::uint8_t* u = y + static_cast<std::size_t>(w) * h;
  std::uint8_t* v = u + static_cast<std::size_t>(w) * h / 4;
  libyuv::NV12ToI420(frame.buffer->luma.data(), w, frame.buffer->chroma.data(), w, y, w, u, w / 2,
                     v, w / 2, w, h);
  SSourcePicture picture{};
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = w;
  picture.iPicHeight = h;
  picture.iStride[0] = w;
  picture.iStride[1] = picture.iStride[2] = w / 2;
  picture.pData[0] = y;
  picture.pData[1] = u;
  picture.pData[2] = v;
  if (frame.force_key_frame) {
    encoder->ForceIntraFrame(true);
  }
  SFrameBSInfo info{};
  if (encoder->EncodeFrame(&picture, &info) != cmResultSuccess) {
    callback(refcon, kVideoEncoderMalfunctionErr, 0, nullptr);
    return;
  }
  if (info.eFrameType == videoFrameTypeSkip) {
    callback(refcon, kNoErr, kEncodeInfoFrameDropped, nullptr);
    return;
  }
  std::vector<std::span<const std::uint8_t>> sets;
  std::vector<std::uint8_t> data;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    const std::uint8_t* p = layer.pBsBuf;
    for (int n = 0; n < layer.iNalCount; ++n) {
      auto nal = strip_start_code(p, layer.pNalLengthInByte[n]);
      p += layer.pNalLengthInByte[n];
      if (nal.empty()) {
        continue;
      }
      if (nal_type(nal.data()) == 7 || nal_type(nal.data()) == 8) {
        sets.push_back(nal);
        continue;
      }
      const auto size = static_cast<std::uint32_t>(nal.size());
      for (int shift = 24; shift >= 0; shift -= 8) {
        data.push_back(static_cast<std::uint8_t>(size >> shift));
      }
      data.insert(data.end(), nal.begin(), nal.end());
    }
  }
  if (!sets.empty()) {
    FormatDescriptionRef next;
    if (create_h264_format_description(sets, 4, &next) == kNoErr) {
      format = std::move(next);
    }
  }
  if (!format || data.empty()) {
    callback(refcon, kVideoEncoderMalfunctionErr, 0, nullptr);
    return;
  }
  SampleBuffer sample;
  sample.format = format;
  sample.data = std::move(data);
  sample.presentation_time = frame.presentation_time;
  sample.duration = Time{1, 30};
  callback(refcon, kNoErr, 0, &sample);
}

void CompressionSession::State::run() {
  bool opened = false;
  for (;;) {
    Pending frame;
    std::uint32_t bit_rate_update = 0;
    bool drop = false;
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return invalidated || !queue.empty(); });
      if (invalidated) {
        break;
      }
      frame = std::move(queue.front());
      queue.pop_front();
      drop = real_time && !frame.force_key_frame && queue.size() >= kRealTimeBacklog;
      if (bit_rate_changed) {
        bit_rate_changed = false;
        bit_rate_update = bit_rate;
      }
    }
    if (!opened) {
      opened = open_encoder();
      if (!opened) {
        callback(refcon, kVideoEncoderMalfunctionErr, 0, nullptr);
        continue;
      }
      bit_rate_update = 0;
    }
    if (drop) {
      callback(refcon, kNoErr, kEncodeInfoFrameDropped, nullptr);
      continue;
    }
    encode_one(frame, bit_rate_update);
  }
  if (encoder != nullptr) {
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
    encoder = nullptr;
  }
}

CompressionSession::CompressionSession(std::shared_ptr<State> state) : state_(std::move(state)) {}

OSStatus CompressionSession::create(std::int32_t width, std::int32_t height, std::uint32_t codec,
                                    const EncoderSpecification* /*specification*/,
                                    CompressionOutputCallback callback, void* refcon,
                                    std::shared_ptr<CompressionSession>* out) {
  if (out == nullptr || callback == nullptr || codec != kCodecTypeH264 || width < 2 || height < 2 ||
      width % 2 != 0 || height % 2 != 0) {
    return kParameterErr;
  }
  {
    // openh264 plays the hardware encoder here, so a hardware requirement is met whenever the
    // encoder is there at all.
    std::lock_guard lock(faults().mutex);
    if (!faults().encoder_available) {
      return kCouldNotFindVideoEncoderErr;
    }
  }
  auto state = std::make_shared<State>();
  state->width = width;
  state->height = height;
  state->callback = callback;
  state->refcon = refcon;
  // The thread keeps the state alive, so a session dropped from its own callback stays sound.
  state->worker = std::thread([state] { state->run(); });
  out->reset(new CompressionSession(std::move(state)));
  return kNoErr;
}

OSStatus CompressionSession::set_property(Property key, const PropertyValue& value) {
  faults().property_calls.fetch_add(1);
  {
    std::lock_guard lock(faults().mutex);
    if (faults().property && faults().property->first == key) {
      const OSStatus status = faults().property->second;
      faults().property.reset();
      return status;
    }
  }
  std::lock_guard lock(state_->mutex);
  if (state_->invalidated) {
    return kInvalidSessionErr;
  }
  switch (key) {
    case Property::kRealTime:
    case Property::kAllowFrameReordering:
      if (!std::holds_alternative<bool>(value)) {
        return kParameterErr;
      }
      if (key == Property::kRealTime) {
        if (state_->started) {
          return kPropertyReadOnlyErr;
        }
        state_->real_time = std::get<bool>(value);
      }
      return kNoErr;
    case Property::kProfileLevel:
      if (!std::holds_alternative<ProfileLevel>(value)) {
        return kParameterErr;
      }
      if (state_->started) {
        return kPropertyReadOnlyErr;
      }
      state_->profile = std::get<ProfileLevel>(value);
      return kNoErr;
    case Property::kAverageBitRate:
    case Property::kMaxKeyFrameInterval:
      if (!std::holds_alternative<std::uint32_t>(value)) {
        return kParameterErr;
      }
      if (key == Property::kMaxKeyFrameInterval) {
        state_->key_frame_interval = std::get<std::uint32_t>(value);
        return kNoErr;
      }
      if (std::get<std::uint32_t>(value) == 0 ||
          std::get<std::uint32_t>(value) > static_cast<std::uint32_t>(INT32_MAX)) {
        return kParameterErr;
      }
      state_->bit_rate = std::get<std::uint32_t>(value);
      state_->bit_rate_changed = true;
      return kNoErr;
  }
  return kPropertyNotSupportedErr;
}

OSStatus CompressionSession::encode_frame(PixelBufferRef buffer, Time presentation_time,
                                          Time /*duration*/, const FrameProperties* properties) {
  {
    std::lock_guard lock(faults().mutex);
    if (faults().encode) {
      const OSStatus status = *faults().encode;
      faults().encode.reset();
      return status;
    }
  }
  if (!buffer || !presentation_time.valid() ||
      buffer->width != static_cast<std::uint32_t>(state_->width) ||
      buffer->height != static_cast<std::uint32_t>(state_->height)) {
    return kParameterErr;
  }
  {
    std::lock_guard lock(state_->mutex);
    if (state_->invalidated) {
      return kInvalidSessionErr;
    }
    state_->started = true;
    state_->queue.push_back(
        Pending{std::move(buffer), presentation_time, properties && properties->force_key_frame});
  }
  state_->wake.notify_one();
  return kNoErr;
}

void CompressionSession::invalidate() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->invalidated) {
      return;
    }
    state_->invalidated = true;
    state_->queue.clear();
  }
  state_->wake.notify_one();
  if (state_->worker.get_id() == std::this_thread::get_id()) {
    // Invalidated from its own callback: the thread ends once the callback returns.
    state_->worker.detach();
  } else if (state_->worker.joinable()) {
    state_->worker.join();
  }
}

CompressionSession::~CompressionSession() {
  invalidate();
}

namespace testing {
void set_encoder_available(bool available) {
  std::lock_guard lock(faults().mutex);
  faults().encoder_available = available;
}
void fail_next_property(Property key, OSStatus status) {
  std::lock_guard lock(faults().mutex);
  faults().property = std::make_pair(key, status);
}
void fail_next_encode(OSStatus status) {
  std::lock_guard lock(faults().mutex);
  faults().encode = status;
}
std::uint64_t property_calls() {
  return faults().property_calls.load();
}
}  // namespace testing

}  // namespace mac::vt
