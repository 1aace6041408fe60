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
#include "src/fake/unbuilt_fake.hpp"
#include "src/local_privacy/local_privacy.hpp"
#include "src/media/media.hpp"
#include "src/offline/offline.hpp"
#include "src/priv_auth/priv_auth.hpp"
#include "src/private_link/native/private_link_native.hpp"
#include "src/push/push.hpp"
#include "src/remote_desktop/viewer/fake_viewer/viewer_fake.hpp"
#include "src/remote_desktop/viewer/mod/viewer.hpp"
#include "src/ssh_install/ssh_install.hpp"
#include "src/unbuilt_class.hpp"

namespace quillmere {
namespace {

using framework::ArgSpec;
using framework::CallKind;
using framework::Yields;

UnbuiltFunction s(std::string name, std::vector<ArgSpec> args = {}, Yields yields = Yields::value) {
  return {std::move(name), CallKind::sync, std::move(args), yields};
}

UnbuiltFunction a(std::string name, std::vector<ArgSpec> args = {}, Yields yields = Yields::value) {
  return {std::move(name), CallKind::async, std::move(args), yields};
}

ArgSpec arg(std::string name) {
  return {std::move(name), false};
}
[[maybe_unused]] ArgSpec opt(std::string name) {
  return {std::move(name), true};
}

[[maybe_unused]] std::shared_ptr<framework::FakeBackend> unbuilt_fake(bool sets_switch,
                                                                     const char* error) {
  return std::make_shared<fake::UnbuiltFake>(sets_switch, error);
}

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
  add(set,
      unbuilt_class(
          "RemoteDesktopHostNative", &remote_desktop::host::EVENTS,
          {a("status"), a("permission", {arg("which"), arg("settings")}),
           a("authenticate", {arg("peer"), arg("code")}),
           a("attach", {arg("transportId"), arg("displayId")}),
           a("selectDisplay", {arg("transportId"), arg("id")}),
           a("disconnect", {arg("transportId"), arg("reason")}), s("onEvent", {arg("listener")})}),
      "remote-desktop-host", std::make_shared<fake::RemoteDesktopHost>());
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
