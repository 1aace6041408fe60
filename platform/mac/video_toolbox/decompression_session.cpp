#include "platform/mac/video_toolbox/decompression_session.hpp"

#include <libyuv.h>

#include <atomic>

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
  // One picture in, one picture out: no frame threads, no reordering delay, and damaged data
  // reported instead of concealed.
  codec->context->thread_count = 1;
  codec->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  codec->context->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
  if (avcodec_open2(codec->context, h264, nullptr) < 0) {
    return kCouldNotFindVideoDecoderErr;
  }
  out->reset(new DecompressionSession(std::move(format), std::move(output), std::move(codec)));
  return kNoErr;
}

OSStatus DecompressionSession::decode_frame(const SampleBuffer& sample) {
  if (!codec_) {
    return kInvalidSessionErr;
  }
  if (!sample.data || sample.data->empty()) {
    return kParameterErr;
  }
  std::vector<std::uint8_t> annex_b;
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
    auto image = PixelBuffer::create(static_cast<std::uint32_t>(f->width & ~1),
                                     static_cast<std::uint32_t>(f->height & ~1));
    const int w = static_cast<int>(image->width);
    libyuv::I420ToNV12(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                       f->linesize[2], image->luma.data(), w, image->chroma.data(), w, w,
                       static_cast<int>(image->height));
    const Time pts{f->pts, sample.presentation_time.timescale};
    av_frame_unref(f);
    if (output_) {
      output_(std::move(image), pts);
    }
  }
}

void DecompressionSession::flush() {
  if (codec_) {
    avcodec_flush_buffers(codec_->context);
    sets_sent_ = false;
  }
}

void DecompressionSession::invalidate() {
  codec_.reset();
}

DecompressionSession::~DecompressionSession() = default;

namespace testing {
void set_hardware_decoder_available(bool available) {
  hardware_available().store(available);
}
}  // namespace testing

}  // namespace mac::vt
