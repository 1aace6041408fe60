#include "src/registry.hpp"

#include <memory>

#include "src/control/ui_control.hpp"
#include "src/events.hpp"
#include "src/fake/media.hpp"
#include "src/fake/offline.hpp"
#include "src/fake/priv_auth.hpp"
#include "src/fake/private_link.hpp"
#include "src/fake/push.hpp"
#include "src/fake/remote_desktop_host.hpp"
#include "src/fake/ssh_install.hpp"
#include "src/fake/ui_control.hpp"
#include "src/local_privacy/local_privacy.hpp"
#include "src/media/media.hpp"
#include "src/offline/offline.hpp"
#include "src/priv_auth/priv_auth.hpp"
#include "src/private_link/native/private_link_native.hpp"
#include "src/push/push.hpp"
#include "src/remote_desktop/host/mod/host_class.hpp"
#include "src/remote_desktop/viewer/fake_viewer/viewer_fake.hpp"
#include "src/remote_desktop/viewer/mod/viewer.hpp"
#include "src/ssh_install/ssh_install.hpp"

namespace quillmere {
namespace {

void add(framework::UiSet& set, framework::ClassEntry cls, const std::string& module,
         std::shared_ptr<framework::FakeBackend> fake) {
  set.add_class(std::move(cls));
  set.add_fake(std::string(kSetName) + "/" + module, std::move(fake));
}

}  // namespace

framework::UiSet registry() {
  framework::UiSet set(kSetName);
  add(set, local_privacy::local_privacy_class(), "local_privacy",
      std::make_shared<fake::LocalPrivacy>());
  add(set, control::ui_control_class(), "control", std::make_shared<fake::Control>());
  add(set, priv_auth::priv_auth_class(), "priv_auth", std::make_shared<fake::PrivAuth>());
  add(set, ssh_install::ssh_install_class(), "ssh_install", std::make_shared<fake::SshInstall>());
  add(set, push::push_class(), "push", std::make_shared<fake::Push>());
  add(set, offline::offline_class(), "offline", std::make_shared<fake::Offline>());
  add(set, media::background_media_class(), "media", std::make_shared<fake::Media>());
  add(set, remote_desktop::host::remote_desktop_host_class(), "remote-desktop-host",
      std::make_shared<fake::RemoteDesktopHost>());
  add(set, private_link::private_link_class(), "private-link",
      std::make_shared<fake::PrivateLink>());
  add(set, remote_desktop::viewer::viewer_class(), "remote-desktop-viewer",
      std::make_shared<remote_desktop::viewer::fake_viewer::RemoteDesktopViewer>());
  return set;
}

framework::UiSet native_module_entry() {
  return registry();
}

}  // namespace quillmere
