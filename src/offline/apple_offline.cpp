// Placeholders until the transfer on URL sessions and the attachment login land here: start
// and cancel fail "not_implemented" after the class's own checks, and reset has no login
// state to discard yet.
#include "src/offline/apple_offline.hpp"

namespace quillmere::apple_offline {

base::Status start(const offline::Download& /*download*/) {
  // TODO(download transfer): the live-download table and the download task.
  return base::fail("not_implemented", "download transfer");
}

bool cancel(const std::string& /*download_id*/) {
  // TODO(download transfer): remove the table entry, cancel its task, send "cancelled".
  return false;
}

}  // namespace quillmere::apple_offline

namespace quillmere::attachment {

void reset() {
  // TODO(attachment login): take the login state out and drop it.
}

}  // namespace quillmere::attachment
