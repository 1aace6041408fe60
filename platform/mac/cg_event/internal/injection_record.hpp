#pragma once
// XTest events reach the server without any user data, so the sink remembers, per X server,
// each core event it caused together with the user-data value the caller wrote. A tap on that
// server claims the first matching entry for each raw event it sees and hands the value back.
// Entries age out after a second so that an injection the server swallowed (a move to where
// the pointer already is) cannot later hide a real local event. The price: a local event
// identical to one we just injected, inside that window, is taken for ours.

#include <chrono>
#include <cstdint>
#include <string>

namespace mac::cg_event::internal {

enum class RawKind { motion, button_press, button_release, key_press, key_release };

struct RawSignature {
  RawKind kind = RawKind::motion;
  int detail = 0;    // X button or keycode; unused for motion
  int x = 0, y = 0;  // root position of a motion (not used for matching)
};

void remember_injection(const std::string& display, RawSignature signature, std::int64_t user_data);

// The user data of the oldest live entry matching `signature` (removed), or 0.
std::int64_t claim_injection(const std::string& display, RawSignature signature);

// Lets a lost X connection return to the caller instead of ending the process (each display
// then gets its own exit handler). Once per process.
void quiet_io_errors();

}  // namespace mac::cg_event::internal
