#pragma once
// SshInstallNative: runs the enterprise installer on a remote machine over SSH.
//
//   onEvent(listener)            -> stop handle
//   start(request)               -> nothing; "invalid_request", "already_running", "start_failed"
//   submitPassword(id, password) -> nothing; "invalid_input", "not_waiting", "input_failed"
//   cancel(id, reason)           -> boolean; "invalid_request"
//   cancelAll()                  -> nothing; blocks the engine thread for at most 1.7 s
//
// All five are synchronous and run on the engine thread. With the fake switch set the calls
// answer from fake::SshInstall and no process is started.

#include "platform/framework/function_table.hpp"

namespace quillmere::ssh_install {

framework::ClassEntry ssh_install_class();

}  // namespace quillmere::ssh_install
