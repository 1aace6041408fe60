#pragma once
// The file layer of the control server: the per-user state directory and socket location, the
// instance and lock files through which local tools find a running server, token generation,
// and every file the control feature writes (instance file, policy file, screenshots,
// recordings). Each concept has its own header; this one gathers them for callers that use
// several.
//
//   auto roots = Roots::system();                           // $HOME/.config/quillmere/ui-control
//   auto dir = walk_dir(roots->state, {roots->state}, true);
//   auto ok = atomic_write(dir->get(), roots->state / "policy.json", bytes);

#include "src/control/instance.hpp"
#include "src/control/io_error.hpp"
#include "src/control/lock.hpp"
#include "src/control/recording_output.hpp"
#include "src/control/roots.hpp"
#include "src/control/screenshot_output.hpp"
