// The HTTP client library is opened by the first URL session, not at process start (see
// platform/base/lazy_library.hpp): it and the two dozen libraries it depends on would otherwise
// be loaded and relocated by every run, most of which never download anything.
//
// The option setters take one argument whose type the option number encodes; the forwarders
// read it with that type and pass it on, as the library itself reads it.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "platform/base/lazy_library.hpp"

namespace {

constinit base::LazyLibrary curl(QM_CURL_SONAME);

}  // namespace

// The setters' last named parameter is an enumeration, as the library declares it. va_start
// on it is well defined only for a type that does not promote; the enumerations are passed as
// the int they promote to on every target we build for, which is how the library itself
// reads them.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  return QM_LAZY_CALL(curl, curl_global_init)(flags);
}

CURL* curl_easy_init(void) {
  return QM_LAZY_CALL(curl, curl_easy_init)();
}
void curl_easy_cleanup(CURL* easy) {
  QM_LAZY_CALL(curl, curl_easy_cleanup)(easy);
}
const char* curl_easy_strerror(CURLcode code) {
  return QM_LAZY_CALL(curl, curl_easy_strerror)(code);
}

CURLcode(curl_easy_setopt)(CURL* easy, CURLoption option, ...) {
  auto* const forward = QM_LAZY_CALL(curl, curl_easy_setopt);
  std::va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = forward(easy, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = forward(easy, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = forward(easy, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = forward(easy, option, va_arg(args, curl_off_t));
  } else {
    result = forward(easy, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every kind of information is answered through a pointer to the caller's variable.
CURLcode(curl_easy_getinfo)(CURL* easy, CURLINFO info, ...) {
  std::va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return QM_LAZY_CALL(curl, curl_easy_getinfo)(easy, info, out);
}

CURLM* curl_multi_init(void) {
  return QM_LAZY_CALL(curl, curl_multi_init)();
}
CURLMcode curl_multi_cleanup(CURLM* multi) {
  return QM_LAZY_CALL(curl, curl_multi_cleanup)(multi);
}
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  return QM_LAZY_CALL(curl, curl_multi_add_handle)(multi, easy);
}
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  return QM_LAZY_CALL(curl, curl_multi_remove_handle)(multi, easy);
}
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return QM_LAZY_CALL(curl, curl_multi_perform)(multi, running);
}
CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  return QM_LAZY_CALL(curl, curl_multi_poll)(multi, extra_fds, extra_nfds, timeout_ms, ret);
}
CURLMcode curl_multi_wakeup(CURLM* multi) {
  return QM_LAZY_CALL(curl, curl_multi_wakeup)(multi);
}
CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  return QM_LAZY_CALL(curl, curl_multi_info_read)(multi, queued);
}

CURLSH* curl_share_init(void) {
  return QM_LAZY_CALL(curl, curl_share_init)();
}
CURLSHcode curl_share_cleanup(CURLSH* share) {
  return QM_LAZY_CALL(curl, curl_share_cleanup)(share);
}
CURLSHcode(curl_share_setopt)(CURLSH* share, CURLSHoption option, ...) {
  auto* const forward = QM_LAZY_CALL(curl, curl_share_setopt);
  std::va_list args;
  va_start(args, option);
  CURLSHcode result;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      result = forward(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      result = forward(share, option, va_arg(args, void (*)()));
      break;
    default:
      result = forward(share, option, va_arg(args, void*));
      break;
  }
  va_end(args);
  return result;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return QM_LAZY_CALL(curl, curl_slist_append)(list, text);
}
void curl_slist_free_all(struct curl_slist* list) {
  QM_LAZY_CALL(curl, curl_slist_free_all)(list);
}

}  // extern "C"

#if defined(__clang__)
#pragma clang diagnostic pop
#endif
