// The pixel conversion and H.264 encoder libraries are opened by the first frame that needs
// them, not at process start (see platform/base/lazy_library.hpp).
#include <libyuv.h>
#include <wels/codec_api.h>

#include "platform/base/lazy_library.hpp"

namespace {

constinit base::LazyLibrary yuv(QM_YUV_SONAME);
constinit base::LazyLibrary openh264(QM_OPENH264_SONAME);

}  // namespace

extern "C" {

int WelsCreateSVCEncoder(ISVCEncoder** encoder) {
  return QM_LAZY_CALL(openh264, WelsCreateSVCEncoder)(encoder);
}
void WelsDestroySVCEncoder(ISVCEncoder* encoder) {
  QM_LAZY_CALL(openh264, WelsDestroySVCEncoder)(encoder);
}

}  // extern "C"

namespace libyuv {
extern "C" {

int ARGBScale(const uint8_t* src_argb, int src_stride_argb, int src_width, int src_height,
              uint8_t* dst_argb, int dst_stride_argb, int dst_width, int dst_height,
              enum FilterMode filtering) {
  return QM_LAZY_CALL(yuv, ARGBScale)(src_argb, src_stride_argb, src_width, src_height, dst_argb,
                                      dst_stride_argb, dst_width, dst_height, filtering);
}
int ARGBToI420(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_y, int dst_stride_y,
               uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width,
               int height) {
  return QM_LAZY_CALL(yuv, ARGBToI420)(src_argb, src_stride_argb, dst_y, dst_stride_y, dst_u,
                                       dst_stride_u, dst_v, dst_stride_v, width, height);
}
int ARGBToNV12(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_y, int dst_stride_y,
               uint8_t* dst_uv, int dst_stride_uv, int width, int height) {
  return QM_LAZY_CALL(yuv, ARGBToNV12)(src_argb, src_stride_argb, dst_y, dst_stride_y, dst_uv,
                                       dst_stride_uv, width, height);
}
int I420ToNV12(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
               const uint8_t* src_v, int src_stride_v, uint8_t* dst_y, int dst_stride_y,
               uint8_t* dst_uv, int dst_stride_uv, int width, int height) {
  return QM_LAZY_CALL(yuv, I420ToNV12)(src_y, src_stride_y, src_u, src_stride_u, src_v,
                                       src_stride_v, dst_y, dst_stride_y, dst_uv, dst_stride_uv,
                                       width, height);
}
int NV12Scale(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv, int src_stride_uv,
              int src_width, int src_height, uint8_t* dst_y, int dst_stride_y, uint8_t* dst_uv,
              int dst_stride_uv, int dst_width, int dst_height, enum FilterMode filtering) {
  return QM_LAZY_CALL(yuv, NV12Scale)(src_y, src_stride_y, src_uv, src_stride_uv, src_width,
                                      src_height, dst_y, dst_stride_y, dst_uv, dst_stride_uv,
                                      dst_width, dst_height, filtering);
}
int NV12ToARGB(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv, int src_stride_uv,
               uint8_t* dst_argb, int dst_stride_argb, int width, int height) {
  return QM_LAZY_CALL(yuv, NV12ToARGB)(src_y, src_stride_y, src_uv, src_stride_uv, dst_argb,
                                       dst_stride_argb, width, height);
}
int NV12ToI420(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv, int src_stride_uv,
               uint8_t* dst_y, int dst_stride_y, uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v,
               int dst_stride_v, int width, int height) {
  return QM_LAZY_CALL(yuv, NV12ToI420)(src_y, src_stride_y, src_uv, src_stride_uv, dst_y,
                                       dst_stride_y, dst_u, dst_stride_u, dst_v, dst_stride_v,
                                       width, height);
}

}  // extern "C"
}  // namespace libyuv
