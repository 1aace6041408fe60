#pragma once
// Power assertions: named requests that keep the machine from sleeping while they are held.
//
// Each assertion holds a logind inhibitor lock on idle ("idle", mode "block"), so the system does
// not go idle and sleep while it is held; releasing it closes the lock. Any thread may call.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mac::iokit_power {

inline constexpr const char* PREVENT_USER_IDLE_SYSTEM_SLEEP = "PreventUserIdleSystemSleep";
inline constexpr int ASSERTION_LEVEL_ON = 255;

struct Assertion {
  std::uint32_t id = 0;
  std::string type;
  std::string name;
};

// A new assertion id (never 0), or nullopt for an unknown type, a level other than
// ASSERTION_LEVEL_ON, an empty name, or when logind does not grant the lock.
std::optional<std::uint32_t> create_assertion(const std::string& type, int level,
                                              const std::string& name);
// False when no assertion has this id.
bool release_assertion(std::uint32_t id);
// The assertions this process holds now, oldest first.
std::vector<Assertion> held_assertions();

}  // namespace mac::iokit_power
