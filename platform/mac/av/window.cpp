#include "platform/mac/av/window.hpp"

#include <algorithm>

#include "platform/mac/av/notification_center.hpp"

namespace mac::av {
namespace {

// The window server's list of visible windows, front first. Main thread only.
std::vector<std::shared_ptr<Window>>& visible_windows() {
  static auto* windows = new std::vector<std::shared_ptr<Window>>();
  return *windows;
}

}  // namespace

std::shared_ptr<PlayerView> PlayerView::make() {
  return std::shared_ptr<PlayerView>(new PlayerView());
}

std::shared_ptr<Window> Window::make(Rect content, std::uint32_t style_mask, Backing backing,
                                     bool defer) {
  return std::shared_ptr<Window>(new Window(content, style_mask, backing, defer));
}

void Window::center() {
  frame_.x = (kScreen.width - frame_.width) / 2;
  frame_.y = (kScreen.height - frame_.height) / 2;
}

void Window::make_key_and_order_front() {
  auto& windows = visible_windows();
  std::erase(windows, shared_from_this());
  windows.insert(windows.begin(), shared_from_this());
  visible_ = true;
}

bool Window::is_key() const {
  const auto& windows = visible_windows();
  return !windows.empty() && windows.front().get() == this;
}

void Window::close() {
  if (!visible_) {
    return;
  }
  NotificationCenter::default_center().post(kWindowWillClose, this);
  visible_ = false;
  // A window released when closed would drop its last reference here; one that is not stays
  // with its owner.
  std::erase(visible_windows(), shared_from_this());
}

void Window::perform_close() {
  if ((style_mask_ & style::kClosable) != 0) {
    close();
  }
}

std::vector<std::shared_ptr<Window>> Window::ordered_windows() {
  return visible_windows();
}

}  // namespace mac::av
