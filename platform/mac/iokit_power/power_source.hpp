#pragma once
// Power sources and the lid, read from the kernel's files.
//
// Files are read below $QUILLMERE_POWER_ROOT when it is set (a fake tree for tests), else below
// "/": "sys/class/power_supply/<name>/{type,online,present}" and
// "proc/acpi/button/lid/<name>/state". Any thread may call; each call reads the files afresh.

#include <optional>
#include <string>

namespace mac::iokit_power {

inline constexpr const char* POWER_ROOT_ENV = "QUILLMERE_POWER_ROOT";
inline constexpr const char* AC_POWER = "AC Power";
inline constexpr const char* BATTERY_POWER = "Battery Power";

// The root the files are read below, without a trailing "/".
std::string power_root();

// AC_POWER when a mains or USB supply is online, else BATTERY_POWER when a battery is present,
// else nullopt (no power-source information, as on a desktop without these files).
std::optional<std::string> providing_power_source_type();

// Whether the lid is closed; nullopt when no lid is known.
std::optional<bool> lid_closed();

}  // namespace mac::iokit_power
