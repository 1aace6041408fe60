#pragma once
// The host class and its fake as the native set registers them, for harness tests.

#include <memory>

#include "platform/framework/ui_set.hpp"
#include "src/fake/remote_desktop_host.hpp"
#include "src/remote_desktop/host/mod/host_class.hpp"

namespace quillmere::remote_desktop::host::testing {

inline framework::UiSet host_set() {
  framework::UiSet set("quillmere-native");
  set.add_class(remote_desktop_host_class());
  set.add_fake("quillmere-native/remote-desktop-host", std::make_shared<fake::RemoteDesktopHost>());
  return set;
}

}  // namespace quillmere::remote_desktop::host::testing
