#include "src/control/time.hpp"

#include <chrono>
#include <cstdio>

namespace quillmere::control {
namespace {

bool is_leap(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

std::string timestamp_at(std::int64_t seconds) {
  if (seconds < 0) {
    seconds = 0;
  }
  std::int64_t days = seconds / 86400;
  const std::int64_t of_day = seconds % 86400;
  std::int64_t year = 1970;
  while (days >= (is_leap(year) ? 366 : 365)) {
    days -= is_leap(year) ? 366 : 365;
    ++year;
  }
  const int lengths[12] = {31, is_leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  while (days >= lengths[month]) {
    days -= lengths[month];
    ++month;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(year), month + 1, static_cast<long long>(days + 1),
                static_cast<long long>(of_day / 3600), static_cast<long long>(of_day / 60 % 60),
                static_cast<long long>(of_day % 60));
  return text;
}

std::string timestamp() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return timestamp_at(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

base::Json recording_failure(const base::Json& recording_id, std::string_view code) {
  const bool kept = code == "timeout" || code == "ui_not_ready" || code == "invalid_params";
  base::Json failure = base::Json::object();
  failure["code"] = kept ? std::string(code) : std::string("internal_error");
  failure["failedAt"] = timestamp();
  failure["recordingId"] = recording_id;
  return failure;
}

}  // namespace quillmere::control
