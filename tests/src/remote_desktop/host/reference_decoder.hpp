#pragma once
// An independent check of encoded access units: libavcodec's H.264 decoder fed the Annex B
// bytes exactly as they would go on the wire, with damaged data reported instead of concealed.

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace quillmere::remote_desktop::host::testing {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luma;  // width × height
};

class ReferenceDecoder {
 public:
  ReferenceDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context_->err_recognition = AV_EF_EXPLODE;
    ok_ = avcodec_open2(context_, codec, nullptr) == 0;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~ReferenceDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }

  // Decodes one access unit; false when the decoder rejects it.
  bool decode(const std::vector<std::uint8_t>& annex_b, std::vector<DecodedPicture>& out) {
    if (!ok_ || av_new_packet(packet_, static_cast<int>(annex_b.size())) < 0) {
      return false;
    }
    std::copy(annex_b.begin(), annex_b.end(), packet_->data);
    const int sent = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) {
      return false;
    }
    for (;;) {
      const int got = avcodec_receive_frame(context_, frame_);
      if (got == AVERROR(EAGAIN)) {
        return true;
      }
      if (got < 0) {
        return false;
      }
      DecodedPicture picture{frame_->width, frame_->height, {}};
      for (int y = 0; y < frame_->height; ++y) {
        const std::uint8_t* row =
            frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0];
        picture.luma.insert(picture.luma.end(), row, row + frame_->width);
      }
      out.push_back(std::move(picture));
      av_frame_unref(frame_);
    }
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool ok_ = false;
};

}  // namespace quillmere::remote_desktop::host::testing
