#pragma once
// The application's main window as the framework keeps it: a window of the view model, styled
// from the manifest, whose content the bundle builds through `framework.window`. In real runs
// it is listed with the application (so inspection and capture find it) and, when an X server
// can be reached, shown there and redrawn from the view model; otherwise it lives off-screen.
//
// Main thread only. The process has one main window, opened on first use and never destroyed.
//
//   auto& w = MainWindow::get();
//   w.open(style, /*listed=*/true);
//   w.add(1, view);  // no parent given: the view goes into the content view

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/framework/main_window/view_spec.hpp"
#include "platform/framework/main_window/window_style.hpp"
#include "platform/framework/main_window/x11_surface.hpp"
#include "platform/mac/appkit/window.hpp"

namespace framework::main_window {

class MainWindow {
 public:
  static MainWindow& get();

  // Opens the window once; later calls do nothing. `listed`: put it in the application's
  // window list and show it on the X server named by $DISPLAY when one answers.
  void open(const WindowStyle& style, bool listed);
  bool is_open() const { return window_ != nullptr; }
  appkit::Window* window() const { return window_.get(); }
  bool on_screen() const { return surface_ != nullptr; }

  void set_title(const std::string& title);
  // `id` is new; the description's parent, when given, is a live view (a scroll view's
  // children go into its document). Ids are checked by the caller; an unknown one here is ignored.
  void add(std::uint32_t id, const ViewSpec& spec);
  void update(std::uint32_t id, const ViewSpec& spec);
  // Removes the view with everything inside it; their listeners are dropped.
  void remove(std::uint32_t id);

  // What a request to close the window (from the window manager) does.
  void set_close_handler(std::function<void()> handler) { close_ = std::move(handler); }

 private:
  struct Entry {
    Kind kind;
    appkit::ViewRef view;
    appkit::ViewRef document;  // scroll views: where children go
    std::optional<std::uint32_t> parent;
    std::vector<std::uint32_t> children;
    std::string title;
    bool checked = false;
    bool fill_parent = false;
    FunctionRef on_press;
    FunctionRef on_change;
  };

  MainWindow() = default;
  appkit::ViewRef make_view(std::uint32_t id, Kind kind, Entry& entry);
  void add_behaviour(std::uint32_t id, Kind kind, const appkit::ViewRef& view);
  void apply(Entry& entry, const ViewSpec& spec);
  void refresh_text(Entry& entry);
  bool press(std::uint32_t id);
  void set_field_value(std::uint32_t id, std::string value);
  void notify(const FunctionRef& listener, std::uint32_t id, const char* event,
              std::optional<Value> value);
  void attach_surface(const WindowStyle& style);
  void on_key(const std::string& typed, bool backspace);
  void on_wheel(double x, double y, double dx, double dy);
  void resize(double width, double height);
  void request_redraw();
  void redraw();

  std::shared_ptr<appkit::Window> window_;
  appkit::ViewRef content_;
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::unique_ptr<X11Surface> surface_;
  std::function<void()> close_;
  bool redraw_posted_ = false;
};

}  // namespace framework::main_window
