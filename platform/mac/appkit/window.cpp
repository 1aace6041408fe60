#include "platform/mac/appkit/window.hpp"

#include <atomic>
#include <chrono>

namespace appkit {
namespace {

std::atomic<int> next_number{1};

}  // namespace

Window::Window(Rect f) : frame(f), number_(next_number.fetch_add(1)) {}

Window::~Window() {
  if (content_) {
    content_->window_ = nullptr;
  }
}

std::string Window::effective_appearance() const {
  return appearance ? *appearance : application().system_appearance;
}

void Window::set_content_view(ViewRef view) {
  if (content_) {
    content_->window_ = nullptr;
  }
  content_ = std::move(view);
  if (content_) {
    content_->remove_from_superview();
    content_->window_ = this;
  }
}

bool Window::make_first_responder(View* view) {
  if (view == nullptr) {
    first_responder_.reset();
    return true;
  }
  if (!view->accepts_first_responder || view->window() != this) {
    return false;
  }
  first_responder_ = view->weak_from_this();
  return true;
}

View* Window::first_responder() const {
  return first_responder_.lock().get();
}

void Window::send_event(const Event& event) {
  if (!content_ ||
      (event.type != EventType::left_mouse_down && event.type != EventType::left_mouse_up)) {
    return;
  }
  for (View* v = content_->hit_test(event.location); v != nullptr; v = v->superview()) {
    const auto& handler =
        event.type == EventType::left_mouse_down ? v->on_mouse_down : v->on_mouse_up;
    if (handler) {
      handler(event);
      return;
    }
  }
}

double Application::uptime() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Application& application() {
  static auto* app = new Application();
  return *app;
}

}  // namespace appkit
