#pragma once
// The power layer of tidal-nook: one sleep assertion and one monitor thread per process.
//
// The monitor thread runs a run loop with the system power notification port and a power-source
// watch; it calls the callbacks without holding any lock of this layer. Every call below may
// block (the stops join the monitor thread unless called from it), so callers holding the
// Python interpreter lock let it go around them.

#include <cstdint>

namespace quillmere::tidal_nook {

struct PowerCallbacks {
  void (*will_sleep)(bool lid_closed, void* user_data) = nullptr;
  void (*did_wake)(void* user_data) = nullptr;
  void (*power_source)(bool on_ac, void* user_data) = nullptr;
};

inline constexpr const char* DEFAULT_ASSERTION_NAME =
    "quillmere: active task running (prevent idle sleep)";
inline constexpr const char* FALLBACK_ASSERTION_NAME = "quillmere: active task";

// Holds or releases the idle-sleep assertion; `reason` (may be null) names a new one.
bool macos_power_set_prevent_sleep(bool active, const char* reason);
bool macos_power_is_on_ac();
bool macos_power_is_clamshell_closed();
// Stops a running monitor (keeping the assertion), then starts one; 0 or -1.
int macos_power_monitor_start(const PowerCallbacks* callbacks, void* user_data);
void macos_power_monitor_stop();
void macos_power_monitor_stop_keep_assertion();
// Whether the caller runs on the monitor thread (inside one of its callbacks).
bool macos_power_on_monitor_thread();

}  // namespace quillmere::tidal_nook
