#pragma once
// The running server's published description: the instance file ("instance-{pid}.json") next
// to the lock, naming the socket and the token. No global state; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "src/control/io_error.hpp"
#include "src/control/lock.hpp"
#include "src/control/roots.hpp"

namespace quillmere::control {

// What startServer was given; the token, when present, is already 64 hexadecimal digits.
struct ControlOptions {
  std::string bundle_id;
  std::string app_version;
  std::optional<std::string> token;
};

// What startServer answers.
struct ControlInstance {
  std::uint32_t pid = 0;
  std::string sock_path;
  std::string token;
  std::string meta_path;
};

// The running server's description. Owns the lock file, the instance file
// ("instance-{pid}.json") and the socket file: releasing it removes all three (each only when
// it is still the user's own file of the expected kind).
class Instance {
 public:
  // Secures the state directory, takes the lock, sweeps stale instances of dead processes (an
  // instance whose lock can be taken), removes leftovers of this process id and fixes the
  // socket path and token. Nothing is published yet. Rule error for a leftover of the wrong
  // kind at the socket or instance path.
  [[nodiscard]] static IoResult<Instance> create(const Roots& roots, ControlOptions options);

  Instance(Instance&&) noexcept = default;
  Instance& operator=(Instance&&) noexcept;
  ~Instance();

  // Writes the instance file atomically with `token` (compact JSON: appVersion, bundleId, pid,
  // sockPath, startedAt, token).
  [[nodiscard]] IoStatus publish(const std::string& token) const;

  ControlInstance description() const { return {pid, sock_path, token, meta_path}; }

  std::uint32_t pid = 0;
  std::string sock_path;
  std::string meta_path;
  std::string token;
  std::string bundle_id;
  std::string app_version;
  std::string started_at;

 private:
  Instance(Lock lock) : lock_(std::move(lock)) {}
  void release();

  std::optional<Lock> lock_;  // empty once moved from or released
};

}  // namespace quillmere::control
