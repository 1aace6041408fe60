#pragma once
// The cookie login of attachment downloads. A download with a login URL does not send its
// "Authorization" credential with the download: the credential goes only to
// "/auth/webview-enter" of the same origin, in a private session whose cookie store then
// authenticates the downloads of that origin and credential. Downloads that arrive during a
// login wait for it; an unauthorized answer gets one fresh login and one repeat.
//
// The process holds at most one login state (per origin and credential digest; the
// credential itself is not kept). Its lock is taken before the download table's and never
// while that is held.

#include <cstdint>

#include "platform/base/error.hpp"
#include "platform/mac/url_session/session.hpp"
#include "src/offline/tasks.hpp"

namespace quillmere::attachment {

// Checks that `job` may use the login and hands it to the login state: launched at once when
// logged in, otherwise queued (starting a login when none runs). Fails "invalid_url" (the login
// URL does not parse) or "attachment_unauthorized" (no "Authorization" header spelled exactly
// so, a login URL of another origin or path, an attachment path outside
// "/api/open/v1/attachments/", or a query or fragment on the attachment URL). The job's entry
// must be in the table, and the table lock not held. Engine thread.
[[nodiscard]] base::Status start(const apple_offline::JobRef& job,
                                 const mac::url::Url& attachment_url);

// Offers an attempt that met the login wall back to the login state: taken when the state
// exists, `task` ran in its session and the download is still live; the job then waits for a
// fresh login (or is relaunched at once in a newer one). The table lock must not be held.
// Delegate queue.
[[nodiscard]] bool requeue(const apple_offline::JobRef& job, const mac::url::Task& task,
                           std::uint64_t generation);

// Discards the login state (see apple_offline.hpp). Engine thread.
void reset();

}  // namespace quillmere::attachment
