// The player library is opened on the first playback, not at process start (see
// platform/base/lazy_library.hpp).
#include <mpv/client.h>

#include "platform/base/lazy_library.hpp"

namespace {

constinit base::LazyLibrary mpv(QM_MPV_SONAME);

}  // namespace

extern "C" {

mpv_handle* mpv_create(void) {
  return QM_LAZY_CALL(mpv, mpv_create)();
}
int mpv_initialize(mpv_handle* ctx) {
  return QM_LAZY_CALL(mpv, mpv_initialize)(ctx);
}
void mpv_terminate_destroy(mpv_handle* ctx) {
  QM_LAZY_CALL(mpv, mpv_terminate_destroy)(ctx);
}
const char* mpv_error_string(int error) {
  return QM_LAZY_CALL(mpv, mpv_error_string)(error);
}
int mpv_command(mpv_handle* ctx, const char** args) {
  return QM_LAZY_CALL(mpv, mpv_command)(ctx, args);
}
int mpv_set_option(mpv_handle* ctx, const char* name, mpv_format format, void* data) {
  return QM_LAZY_CALL(mpv, mpv_set_option)(ctx, name, format, data);
}
int mpv_set_option_string(mpv_handle* ctx, const char* name, const char* data) {
  return QM_LAZY_CALL(mpv, mpv_set_option_string)(ctx, name, data);
}
int mpv_set_property(mpv_handle* ctx, const char* name, mpv_format format, void* data) {
  return QM_LAZY_CALL(mpv, mpv_set_property)(ctx, name, format, data);
}
int mpv_get_property(mpv_handle* ctx, const char* name, mpv_format format, void* data) {
  return QM_LAZY_CALL(mpv, mpv_get_property)(ctx, name, format, data);
}
int mpv_observe_property(mpv_handle* mpv, uint64_t reply_userdata, const char* name,
                         mpv_format format) {
  return QM_LAZY_CALL(::mpv, mpv_observe_property)(mpv, reply_userdata, name, format);
}
mpv_event* mpv_wait_event(mpv_handle* ctx, double timeout) {
  return QM_LAZY_CALL(mpv, mpv_wait_event)(ctx, timeout);
}
void mpv_wakeup(mpv_handle* ctx) {
  QM_LAZY_CALL(mpv, mpv_wakeup)(ctx);
}

}  // extern "C"
