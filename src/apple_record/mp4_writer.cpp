#include "src/apple_record/mp4_writer.hpp"

#include "src/apple_record/errors.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace quillmere::apple_record {

struct Mp4Writer::Impl {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* held = nullptr;  // the latest packet, written once the next one shows its duration
  bool header_written = false;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> canvas;  // ARGB, width x height

  ~Impl() {
    av_packet_free(&held);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    if (format != nullptr) {
      if (format->pb != nullptr) {
        avio_closep(&format->pb);
      }
      avformat_free_context(format);
    }
  }

  base::Status write_held(std::int64_t next_pts) {
    if (held->size == 0 && held->data == nullptr) {
      return {};
    }
    held->duration = std::max<std::int64_t>(1, next_pts - held->pts);
    av_packet_rescale_ts(held, codec->time_base, stream->time_base);
    held->stream_index = stream->index;
    const int rc = av_interleaved_write_frame(format, held);
    av_packet_unref(held);
    if (rc < 0) {
      return base::fail(errors::kInternalError, "mp4 packet not written");
    }
    return {};
  }

  // Moves every packet the encoder has ready into the file.
  base::Status drain(std::int64_t end_pts, bool flushing) {
    AVPacket* pkt = av_packet_alloc();
    if (pkt == nullptr) {
      return base::fail(errors::kInternalError, "no packet");
    }
    base::Status status;
    while (status) {
      const int rc = avcodec_receive_packet(codec, pkt);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
        break;
      }
      if (rc < 0) {
        status = base::fail(errors::kInternalError, "encoder failed");
        break;
      }
      status = write_held(pkt->pts);
      av_packet_move_ref(held, pkt);
    }
    if (status && flushing) {
      status = write_held(end_pts);
    }
    av_packet_free(&pkt);
    return status;
  }
};

Mp4Writer::Mp4Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Mp4Writer::~Mp4Writer() = default;

base::Result<std::unique_ptr<Mp4Writer>> Mp4Writer::open(const std::string& path, int width,
                                                         int height, int fps) {
  // libx264 reports every file's statistics at the default level; keep warnings and errors.
  if (av_log_get_level() == AV_LOG_INFO) {
    av_log_set_level(AV_LOG_WARNING);
  }
  auto impl = std::make_unique<Impl>();
  impl->width = width;
  impl->height = height;
  const AVCodec* h264 = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (h264 == nullptr ||
      avformat_alloc_output_context2(&impl->format, nullptr, "mp4", nullptr) < 0) {
    return base::fail(errors::kInternalError, "no H.264 encoder or MP4 muxer");
  }
  impl->codec = avcodec_alloc_context3(h264);
  impl->frame = av_frame_alloc();
  impl->held = av_packet_alloc();
  if (impl->codec == nullptr || impl->frame == nullptr || impl->held == nullptr) {
    return base::fail(errors::kInternalError, "out of memory");
  }
  AVCodecContext* c = impl->codec;
  c->width = width;
  c->height = height;
  c->time_base = AVRational{1, 600};
  c->framerate = AVRational{fps, 1};
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->max_b_frames = 0;  // no frame reordering
  if (impl->format->oformat->flags & AVFMT_GLOBALHEADER) {
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  // Real-time input: no look-ahead, fast presets.
  av_opt_set(c->priv_data, "preset", "veryfast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(c, h264, nullptr) < 0) {
    return base::fail(errors::kInternalError, "encoder refused the settings");
  }
  impl->stream = avformat_new_stream(impl->format, nullptr);
  if (impl->stream == nullptr || avcodec_parameters_from_context(impl->stream->codecpar, c) < 0) {
    return base::fail(errors::kInternalError, "no video stream");
  }
  impl->stream->time_base = c->time_base;
  if (avio_open(&impl->format->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
    return base::fail(errors::kInternalError, "mp4 file not created");
  }
  if (avformat_write_header(impl->format, nullptr) < 0) {
    return base::fail(errors::kInternalError, "mp4 header not written");
  }
  impl->header_written = true;
  impl->frame->format = c->pix_fmt;
  impl->frame->width = width;
  impl->frame->height = height;
  if (av_frame_get_buffer(impl->frame, 0) < 0) {
    return base::fail(errors::kInternalError, "no frame buffer");
  }
  impl->canvas.assign(static_cast<std::size_t>(width) * height * 4, 0);
  return std::unique_ptr<Mp4Writer>(new Mp4Writer(std::move(impl)));
}

base::Status Mp4Writer::append(const appkit::Bitmap& image, std::int64_t pts) {
  if (status_ != Status::writing || image.width <= 0 || image.height <= 0) {
    return base::fail(errors::kInternalError, "writer not writing");
  }
  Impl& m = *impl_;
  // Opaque black, then the image scaled to fit and centred: never stretched.
  for (std::size_t i = 0; i < m.canvas.size(); i += 4) {
    m.canvas[i] = m.canvas[i + 1] = m.canvas[i + 2] = 0;
    m.canvas[i + 3] = 255;
  }
  const double scale = std::min(static_cast<double>(m.width) / image.width,
                                static_cast<double>(m.height) / image.height);
  const int sw = std::clamp(static_cast<int>(std::lround(image.width * scale)), 1, m.width);
  const int sh = std::clamp(static_cast<int>(std::lround(image.height * scale)), 1, m.height);
  const int ox = (m.width - sw) / 2;
  const int oy = (m.height - sh) / 2;
  std::uint8_t* dst = m.canvas.data() + (static_cast<std::size_t>(oy) * m.width + ox) * 4;
  if (libyuv::ARGBScale(image.pixels.data(), image.stride, image.width, image.height, dst,
                        m.width * 4, sw, sh, libyuv::kFilterBilinear) != 0 ||
      av_frame_make_writable(m.frame) < 0 ||
      libyuv::ARGBToI420(m.canvas.data(), m.width * 4, m.frame->data[0], m.frame->linesize[0],
                         m.frame->data[1], m.frame->linesize[1], m.frame->data[2],
                         m.frame->linesize[2], m.width, m.height) != 0) {
    status_ = Status::failed;
    return base::fail(errors::kInternalError, "frame not converted");
  }
  m.frame->pts = pts;
  if (avcodec_send_frame(m.codec, m.frame) < 0) {
    status_ = Status::failed;
    return base::fail(errors::kInternalError, "frame not encoded");
  }
  auto drained = m.drain(0, false);
  if (!drained) {
    status_ = Status::failed;
  }
  return drained;
}

base::Status Mp4Writer::finish(std::int64_t end_pts) {
  if (status_ != Status::writing) {
    return base::fail(errors::kInternalError, "writer not writing");
  }
  Impl& m = *impl_;
  base::Status s;
  if (avcodec_send_frame(m.codec, nullptr) < 0) {
    s = base::fail(errors::kInternalError, "encoder not flushed");
  }
  if (s) {
    s = m.drain(end_pts, true);
  }
  if (s && av_write_trailer(m.format) < 0) {
    s = base::fail(errors::kInternalError, "mp4 trailer not written");
  }
  if (s && avio_closep(&m.format->pb) < 0) {
    s = base::fail(errors::kInternalError, "mp4 file not closed");
  }
  status_ = s ? Status::completed : Status::failed;
  return s;
}

void Mp4Writer::cancel() {
  if (status_ == Status::writing) {
    status_ = Status::cancelled;
  }
  if (impl_->format != nullptr && impl_->format->pb != nullptr) {
    avio_closep(&impl_->format->pb);
  }
}

}  // namespace quillmere::apple_record
