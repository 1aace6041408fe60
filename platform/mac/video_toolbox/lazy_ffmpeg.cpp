// The media codec and container libraries are opened on first use, not at process start (see
// platform/base/lazy_library.hpp). The container library's handle reaches the codec and
// utility libraries it depends on.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "platform/base/lazy_library.hpp"

namespace {

constinit base::LazyLibrary av(QM_FFMPEG_SONAME);

}  // namespace

extern "C" {

AVFrame* av_frame_alloc(void) {
  return QM_LAZY_CALL(av, av_frame_alloc)();
}
void av_frame_free(AVFrame** frame) {
  QM_LAZY_CALL(av, av_frame_free)(frame);
}
int av_frame_get_buffer(AVFrame* frame, int align) {
  return QM_LAZY_CALL(av, av_frame_get_buffer)(frame, align);
}
int av_frame_make_writable(AVFrame* frame) {
  return QM_LAZY_CALL(av, av_frame_make_writable)(frame);
}
void av_frame_unref(AVFrame* frame) {
  QM_LAZY_CALL(av, av_frame_unref)(frame);
}
int av_interleaved_write_frame(AVFormatContext* s, AVPacket* pkt) {
  return QM_LAZY_CALL(av, av_interleaved_write_frame)(s, pkt);
}
int av_log_get_level(void) {
  return QM_LAZY_CALL(av, av_log_get_level)();
}
void av_log_set_level(int level) {
  QM_LAZY_CALL(av, av_log_set_level)(level);
}
int av_new_packet(AVPacket* pkt, int size) {
  return QM_LAZY_CALL(av, av_new_packet)(pkt, size);
}
AVPacket* av_packet_alloc(void) {
  return QM_LAZY_CALL(av, av_packet_alloc)();
}
void av_packet_free(AVPacket** pkt) {
  QM_LAZY_CALL(av, av_packet_free)(pkt);
}
void av_packet_move_ref(AVPacket* dst, AVPacket* src) {
  QM_LAZY_CALL(av, av_packet_move_ref)(dst, src);
}
void av_packet_rescale_ts(AVPacket* pkt, AVRational tb_src, AVRational tb_dst) {
  QM_LAZY_CALL(av, av_packet_rescale_ts)(pkt, tb_src, tb_dst);
}
void av_packet_unref(AVPacket* pkt) {
  QM_LAZY_CALL(av, av_packet_unref)(pkt);
}
int av_write_trailer(AVFormatContext* s) {
  return QM_LAZY_CALL(av, av_write_trailer)(s);
}
int av_opt_set(void* obj, const char* name, const char* val, int search_flags) {
  return QM_LAZY_CALL(av, av_opt_set)(obj, name, val, search_flags);
}
AVCodecContext* avcodec_alloc_context3(const AVCodec* codec) {
  return QM_LAZY_CALL(av, avcodec_alloc_context3)(codec);
}
const AVCodec* avcodec_find_decoder(enum AVCodecID id) {
  return QM_LAZY_CALL(av, avcodec_find_decoder)(id);
}
const AVCodec* avcodec_find_encoder(enum AVCodecID id) {
  return QM_LAZY_CALL(av, avcodec_find_encoder)(id);
}
void avcodec_flush_buffers(AVCodecContext* avctx) {
  QM_LAZY_CALL(av, avcodec_flush_buffers)(avctx);
}
void avcodec_free_context(AVCodecContext** avctx) {
  QM_LAZY_CALL(av, avcodec_free_context)(avctx);
}
int avcodec_open2(AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options) {
  return QM_LAZY_CALL(av, avcodec_open2)(avctx, codec, options);
}
int avcodec_parameters_from_context(AVCodecParameters* par, const AVCodecContext* codec) {
  return QM_LAZY_CALL(av, avcodec_parameters_from_context)(par, codec);
}
int avcodec_receive_frame(AVCodecContext* avctx, AVFrame* frame) {
  return QM_LAZY_CALL(av, avcodec_receive_frame)(avctx, frame);
}
int avcodec_receive_packet(AVCodecContext* avctx, AVPacket* avpkt) {
  return QM_LAZY_CALL(av, avcodec_receive_packet)(avctx, avpkt);
}
int avcodec_send_frame(AVCodecContext* avctx, const AVFrame* frame) {
  return QM_LAZY_CALL(av, avcodec_send_frame)(avctx, frame);
}
int avcodec_send_packet(AVCodecContext* avctx, const AVPacket* avpkt) {
  return QM_LAZY_CALL(av, avcodec_send_packet)(avctx, avpkt);
}
int avformat_alloc_output_context2(AVFormatContext** ctx, const AVOutputFormat* oformat,
                                   const char* format_name, const char* filename) {
  return QM_LAZY_CALL(av, avformat_alloc_output_context2)(ctx, oformat, format_name, filename);
}
void avformat_free_context(AVFormatContext* s) {
  QM_LAZY_CALL(av, avformat_free_context)(s);
}
AVStream* avformat_new_stream(AVFormatContext* s, const AVCodec* c) {
  return QM_LAZY_CALL(av, avformat_new_stream)(s, c);
}
int avformat_write_header(AVFormatContext* s, AVDictionary** options) {
  return QM_LAZY_CALL(av, avformat_write_header)(s, options);
}
int avio_closep(AVIOContext** s) {
  return QM_LAZY_CALL(av, avio_closep)(s);
}
int avio_open(AVIOContext** s, const char* url, int flags) {
  return QM_LAZY_CALL(av, avio_open)(s, url, flags);
}

}  // extern "C"
