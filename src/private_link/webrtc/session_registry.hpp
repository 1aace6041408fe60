#pragma once
// The process-wide registry of live private-link sessions, by session id. The lock guards only
// the map operation itself and is never held across a wait; posting Close while holding it is
// fine because posting never blocks. Any thread.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "src/private_link/webrtc/session_handle.hpp"

namespace quillmere::private_link {

class SessionRegistry {
 public:
  // A clone of the handle, or "session_not_found".
  [[nodiscard]] base::Result<SessionHandle> get(std::string_view session_id) const;

  // Removes the entry and posts Close("closed") to its actor; false when there was none.
  bool remove_and_close(std::string_view session_id);

  // Closes every session whose project equals `project` byte for byte.
  void close_project(std::string_view project);

  // Empties the registry, then posts Close("closed") to every removed session.
  void close_all();

  // Inserts or replaces (without closing the replaced one) the entry of the handle's id.
  void insert(SessionHandle handle);

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  // An ordered map: look-ups stay logarithmic whatever ids an attacker picks.
  std::map<std::string, SessionHandle, std::less<>> sessions_;  // guarded by mutex_
};

// Created on first use, never destroyed: actor tasks may outlive static destructors.
inline SessionRegistry& SESSIONS = *new SessionRegistry();

}  // namespace quillmere::private_link
