#include "platform/mac/video_toolbox/decompression_session.hpp"

#include <libyuv.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/mac/video_toolbox/compression_session.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace mac::vt {
namespace {

std::atomic<bool>& hardware_available() {
  static std::atomic<bool> available{false};
  return available;
}

void append_with_start_code(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nal) {
  static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(kStart), std::end(kStart));
  out.insert(out.end(), nal.begin(), nal.end());
}

// Length-prefixed units to Annex B for libavcodec; false on a broken length field.
bool to_annex_b(const std::vector<std::uint8_t>& data, int length_size,
                std::vector<std::uint8_t>& out) {
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < static_cast<std::size_t>(length_size)) {
      return false;
    }
    std::size_t length = 0;
    for (int i = 0; i < length_size; ++i) {
      length = (length << 8) | data[at + i];
    }
    at += length_size;
    if (length == 0 || length > data.size() - at) {
      return false;
    }
    append_with_start_code(out, {data.data() + at, length});
    at += length;
  }
  return true;
}

}  // namespace

struct DecompressionSession::Codec {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::vector<std::uint8_t> annex_b;  // reused for every sample
  ~Codec() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
};

bool is_hardware_decode_supported(std::uint32_t codec) {
  return codec == kCodecTypeH264 && hardware_available().load();
}

DecompressionSession::DecompressionSession(FormatDescriptionRef format, DecompressionOutput output,
                                           std::unique_ptr<Codec> codec)
    : format_(std::move(format)), output_(std::move(output)), codec_(std::move(codec)) {}

OSStatus DecompressionSession::create(FormatDescriptionRef format,
                                      const DecoderSpecification* specification,
                                      DecompressionOutput output,
                                      std::unique_ptr<DecompressionSession>* out) {
  if (!format || out == nullptr) {
    return kParameterErr;
  }
  if (specification && specification->require_hardware_accelerated_decoder &&
      !is_hardware_decode_supported(kCodecTypeH264)) {
    return kCouldNotFindVideoDecoderErr;
  }
  const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (h264 == nullptr) {
    return kCouldNotFindVideoDecoderErr;
  }
  auto codec = std::make_unique<Codec>();
  codec->context = avcodec_alloc_context3(h264);
  codec->packet = av_packet_alloc();
  codec->frame = av_frame_alloc();
  if (!codec->context || !codec->packet || !codec->frame) {
    return kAllocationFailedErr;
  }
  // One picture in, one picture out on the session's thread: no frame threads (they hold
  // pictures back) and no slice threads (they swallow the errors of damaged slices), no
  // reordering delay, and damaged data reported instead of concealed.
  codec->context->thread_count = 1;
  codec->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  codec->context->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
  if (avcodec_open2(codec->context, h264, nullptr) < 0) {
    return kCouldNotFindVideoDecoderErr;
  }
  out->reset(new DecompressionSession(std::move(format), std::move(output), std::move(codec)));
  return kNoErr;
}

OSStatus DecompressionSession::decode_frame(const SampleBuffer& sample, std::uint64_t frame_tag) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(queue_mutex_);
    if (invalid_) {
      return kInvalidSessionErr;
    }
    generation = generation_;
  }
  return decode(sample, frame_tag, generation);
}

OSStatus DecompressionSession::decode(const SampleBuffer& sample, std::uint64_t tag,
                                      std::uint64_t generation) {
  std::lock_guard codec_lock(codec_mutex_);
  if (!codec_) {
    return kInvalidSessionErr;
  }
  {
    std::lock_guard lock(queue_mutex_);
    if (std::exchange(flush_codec_, false)) {
      avcodec_flush_buffers(codec_->context);
      sets_sent_ = false;
    }
  }
  if (!sample.data || sample.data->empty()) {
    return kParameterErr;
  }
  std::vector<std::uint8_t>& annex_b = codec_->annex_b;
  annex_b.clear();
  if (!sets_sent_) {
    for (const auto& set : format_->parameter_sets) {
      append_with_start_code(annex_b, set);
    }
  }
  if (!to_annex_b(*sample.data, format_->nal_length_size, annex_b)) {
    return kVideoDecoderBadDataErr;
  }
  sets_sent_ = true;
  AVPacket* packet = codec_->packet;
  av_packet_unref(packet);
  if (av_new_packet(packet, static_cast<int>(annex_b.size())) < 0) {
    return kAllocationFailedErr;
  }
  std::copy(annex_b.begin(), annex_b.end(), packet->data);
  packet->pts = sample.presentation_time.value;
  if (avcodec_send_packet(codec_->context, packet) < 0) {
    return kVideoDecoderBadDataErr;
  }
  for (;;) {
    const int got = avcodec_receive_frame(codec_->context, codec_->frame);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
      return kNoErr;
    }
    if (got < 0) {
      return kVideoDecoderBadDataErr;
    }
    AVFrame* f = codec_->frame;
    // libavcodec hides damage by concealment; the original decoder reports it.
    if (f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
      av_frame_unref(f);
      return kVideoDecoderBadDataErr;
    }
    if ((f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) || f->width < 2 ||
        f->height < 2) {
      av_frame_unref(f);
      return kVideoDecoderUnsupportedDataFormatErr;
    }
    auto image = pool_.acquire(static_cast<std::uint32_t>(f->width & ~1),
                               static_cast<std::uint32_t>(f->height & ~1));
    const int w = static_cast<int>(image->width);
    libyuv::I420ToNV12(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                       f->linesize[2], image->luma.data(), w, image->chroma.data(), w, w,
                       static_cast<int>(image->height));
    const Time pts{f->pts, sample.presentation_time.timescale};
    av_frame_unref(f);
    bool current = true;
    {
      std::lock_guard lock(queue_mutex_);
      current = generation == generation_;
    }
    if (output_ && current) {
      output_(kNoErr, std::move(image), pts, tag);
    }
  }
}

OSStatus DecompressionSession::decode_frame_async(SampleBufferRef sample, std::uint64_t frame_tag) {
  if (!sample || !sample->data || sample->data->empty()) {
    return kParameterErr;
  }
  std::lock_guard lock(queue_mutex_);
  if (invalid_) {
    return kInvalidSessionErr;
  }
  if (!worker_.joinable()) {
    worker_ = std::thread([this] { run(); });
  }
  queue_.push_back(Job{std::move(sample), frame_tag});
  queue_changed_.notify_all();
  return kNoErr;
}

void DecompressionSession::run() {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    queue_changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) {
      return;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    const std::uint64_t generation = generation_;
    lock.unlock();
    const OSStatus status = decode(*job.sample, job.tag, generation);
    lock.lock();
    const bool current = generation == generation_;
    if (status != kNoErr && current && output_) {
      lock.unlock();
      output_(status, nullptr, job.sample->presentation_time, job.tag);
      lock.lock();
    }
    --busy_;
    queue_changed_.notify_all();
  }
}

std::size_t DecompressionSession::frames_pending() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size() + busy_;
}

void DecompressionSession::wait_for_asynchronous_frames() {
  std::unique_lock lock(queue_mutex_);
  queue_changed_.wait(lock, [this] { return stopping_ || (queue_.empty() && busy_ == 0); });
}

void DecompressionSession::flush() {
  std::lock_guard lock(queue_mutex_);
  queue_.clear();
  ++generation_;
  flush_codec_ = true;
  queue_changed_.notify_all();
}

void DecompressionSession::invalidate() {
  {
    std::lock_guard lock(queue_mutex_);
    invalid_ = true;
    stopping_ = true;
    queue_.clear();
    queue_changed_.notify_all();
  }
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
    worker_.join();
  }
  std::lock_guard codec_lock(codec_mutex_);
  codec_.reset();
}

DecompressionSession::~DecompressionSession() {
  invalidate();
  if (worker_.joinable()) {
    worker_.detach();  // only when the last reference went on the session's own thread
  }
}

namespace testing {
void set_hardware_decoder_available(bool available) {
  hardware_available().store(available);
}
}  // namespace testing

}  // namespace mac::vt
