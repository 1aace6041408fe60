/*
 * Keeps the main window's view tree, addressed by numeric ids, and draws it on an X display when
 * one can be reached. Specs are applied to the views behind the ids; input from the surface
 * becomes window events, scrolling or typed text, which change the same state and then call the
 * listeners with an event object. Each visible change asks for a redraw, and a flag merges those
 * requests into one task on the main queue. The window must be opened first: views added earlier
 * are dropped, and the other calls rely on it. Without a display the tree still takes changes but
 * nothing is drawn.
 */
#include "platform/framework/main_window/main_window.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/dispatch/queue.hpp"
#include "platform/mac/appkit/render.hpp"

namespace framework::main_window {
namespace {

using appkit::AxObject;
using appkit::View;
using appkit::ViewKind;
using appkit::ViewRef;

// Gives an empty string both for an attribute that is not set and for one that holds something
// other than a string.
std::string ax_text(const std::optional<AxObject>& object) {
  if (object) {
    if (const auto* s = std::get_if<std::string>(&*object)) {
      return *s;
    }
  }
  return "";
}

// One bullet per character, so a secret's length shows but not its text.
std::string bullets(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // UTF-8 continuation bytes have the top bits 10 and are skipped, so a two-byte character such
    // as é adds one bullet.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      out += "\u2022";
    }
  }
  return out;
}

// Removes bytes from the end up to and including the first that is not a continuation byte: "aé"
// loses two bytes and leaves "a". An empty text stays empty.
void drop_last_scalar(std::string& text) {
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((c & 0xC0) != 0x80) {
      return;
    }
  }
}

appkit::Color color(const SpecColor& c) {
  return {c.r, c.g, c.b, c.a};
}

// A null result means the kind has no role of its own, and make_view then leaves the view's role
// alone.
const char* role_of(Kind kind) {
  switch (kind) {
    case Kind::text:
      return "AXStaticText";
    case Kind::button:
      return "AXButton";
    case Kind::text_field:
      return "AXTextField";
    case Kind::secure_field:
      return "AXSecureTextField";
    case Kind::checkbox:
      return "AXCheckBox";
    case Kind::scroll:
      return "AXScrollArea";
    case Kind::view:
    case Kind::web_view:
      return nullptr;
  }
  return nullptr;
}

bool is_field(Kind kind) {
  return kind == Kind::text_field || kind == Kind::secure_field;
}

}  // namespace

// Created on first use and never destroyed, so the callbacks and queued redraws that capture
// `this` cannot outlive it.
MainWindow& MainWindow::get() {
  static auto* window = new MainWindow();
  return *window;
}

// Only the first call has an effect. With `listed` false the window and its content view exist,
// but it is neither entered among the application's windows nor given a surface.
void MainWindow::open(const WindowStyle& style, bool listed) {
  if (window_) {
    return;
  }
  window_ = std::make_shared<appkit::Window>(appkit::Rect{0, 0, style.width, style.height});
  window_->title = style.title;
  window_->main = true;
  window_->key = true;
  content_ = std::make_shared<View>(ViewKind::plain, appkit::Rect{0, 0, style.width, style.height});
  // Top-left origin, as the bundle's frames are given; layer-backed, as the framework's
  // content views are (recordings draw such views directly).
  content_->flipped = true;
  content_->layer = appkit::Layer{};
  window_->set_content_view(content_);
  if (!listed) {
    return;
  }
  auto& windows = appkit::application().windows;
  // Placed at the front, so the main window comes before windows that are already listed.
  windows.insert(windows.begin(), window_);
  attach_surface(style);
}

void MainWindow::attach_surface(const WindowStyle& style) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return;  // no display: the window lives off-screen
  }
  SurfaceInput input;
  input.left_button = [this](double x, double y, bool down) {
    appkit::Event e;
    e.type = down ? appkit::EventType::left_mouse_down : appkit::EventType::left_mouse_up;
    // The surface reports y from the top: in a content view 600 high, a click 10 below the top
    // edge becomes 590.
    e.location = {x, content_->frame.height - y};  // window coordinates: origin bottom left
    e.click_count = 1;
    e.pressure = down ? 1.0 : 0.0;
    e.timestamp = appkit::application().uptime();
    e.window_number = window_->number();
    window_->send_event(e);
  };
  input.wheel = [this](double x, double y, double dx, double dy) { on_wheel(x, y, dx, dy); };
  input.key = [this](const std::string& typed, bool backspace) { on_key(typed, backspace); };
  input.resized = [this](double w, double h) { resize(w, h); };
  input.exposed = [this] { request_redraw(); };
  input.close_requested = [this] {
    if (close_) {
      close_();
    }
  };
  surface_ = X11Surface::open(style, std::move(input));
  if (!surface_) {
    std::fprintf(stderr,
                 "framework: cannot reach the X display %s; the main window stays "
                 "off-screen\n",
                 display);
    return;
  }
  // Hooked up only once a surface exists, as there is nothing to draw on before that.
  window_->on_needs_display = [this] { request_redraw(); };
  const double sw = surface_->screen_width();
  const double sh = surface_->screen_height();
  appkit::application().screens = {{0, 0, sw, sh}};
  // Screen coordinates have their origin at the bottom left; X puts the window at the top.
  window_->frame.y = sh - style.height;
}

void MainWindow::set_title(const std::string& title) {
  window_->title = title;
  if (surface_) {
    surface_->set_title(title);
  }
}

// Builds the view for a kind. For a scroll view it also stores the document view in the entry,
// because add() puts children into that one and not into the scroll view itself.
ViewRef MainWindow::make_view(std::uint32_t id, Kind kind, Entry& entry) {
  ViewRef v;
  if (kind == Kind::scroll) {
    entry.document = std::make_shared<View>();
    entry.document->flipped = true;
    v = appkit::make_scroll_view({}, entry.document);
  } else if (is_field(kind)) {
    v = std::make_shared<View>(ViewKind::text_field);
  } else {
    v = std::make_shared<View>(kind == Kind::web_view ? ViewKind::web_view : ViewKind::plain);
  }
  v->flipped = true;
  if (const char* role = role_of(kind)) {
    v->set_role(role);
  }
  // Captures the id and looks the entry up at each layout, so a view whose entry has been removed
  // does nothing here.
  v->layout = [this, id](View& view) {
    const auto it = entries_.find(id);
    View* parent = view.superview();
    if (it == entries_.end()) {
      return;
    }
    // A filling view takes its parent's current size at every layout, which overrides a frame
    // given in the spec.
    if (it->second.fill_parent && parent != nullptr) {
      view.frame = {0, 0, parent->frame.width, parent->frame.height};
    }
    // The clip view has to follow the scroll view's size, since on_wheel derives the scroll range
    // from it.
    if (View* clip =
            it->second.kind == Kind::scroll ? appkit::scroll_content_view(view) : nullptr) {
      clip->frame = {0, 0, view.frame.width, view.frame.height};
    }
  };
  add_behaviour(id, kind, v);
  return v;
}

// What each kind answers and does when it is pressed, clicked or given a value.
void MainWindow::add_behaviour(std::uint32_t id, Kind kind, const ViewRef& v) {
  if (kind == Kind::button || kind == Kind::checkbox) {
    v->ax_enabled = true;
    // A press through accessibility and a released mouse button both end in press(), so they share
    // its check for disabled controls.
    v->on_press = [this, id] { return press(id); };
    v->on_mouse_up = [this, id](const appkit::Event&) { press(id); };
    v->background = appkit::Color{0.86, 0.87, 0.9, 1};
  }
  if (is_field(kind)) {
    v->ax_enabled = true;
    v->ax_value = AxObject(std::string());
    // Only the plain field is marked as settable from outside; typing reaches both kinds through
    // on_key.
    v->value_settable = kind == Kind::text_field;
    v->accepts_first_responder = true;
    v->background = appkit::Color{1, 1, 1, 1};
    // The view owns this callback, so capturing the view strongly would form a cycle and keep it
    // alive for good.
    v->on_mouse_down = [this, weak = std::weak_ptr<View>(v)](const appkit::Event&) {
      if (auto field = weak.lock()) {
        window_->make_first_responder(field.get());
      }
    };
    v->value_changed = [this, id](View& view) { set_field_value(id, ax_text(view.ax_value)); };
  }
  if (kind == Kind::checkbox) {
    v->ax_value = AxObject(appkit::AxNumber{0, false});
  }
  if (kind == Kind::web_view) {
    v->background = appkit::Color{1, 1, 1, 1};
  }
}

// Ignores the call when the window is not open, the id is taken, or the spec names no kind or an
// unknown parent.
void MainWindow::add(std::uint32_t id, const ViewSpec& spec) {
  if (!window_ || entries_.contains(id) || !spec.kind) {
    return;
  }
  View* parent = content_.get();
  if (spec.parent) {
    const auto it = entries_.find(*spec.parent);
    if (it == entries_.end()) {
      return;
    }
    parent = it->second.document ? it->second.document.get() : it->second.view.get();
    // Recorded so that remove() can find the entries of the whole subtree.
    it->second.children.push_back(id);
  }
  Entry& entry = entries_[id];
  entry.kind = *spec.kind;
  entry.parent = spec.parent;
  entry.view = make_view(id, entry.kind, entry);
  // The view joins its parent before the spec is applied, because apply() runs the layout and a
  // filling view needs its superview there.
  parent->add_subview(entry.view);
  apply(entry, spec);
  request_redraw();
}

// Changes only what apply() reads; the kind and parent of an existing view stay as they were when
// it was added.
void MainWindow::update(std::uint32_t id, const ViewSpec& spec) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) {
    return;
  }
  apply(it->second, spec);
  request_redraw();
}

// Copies the fields that are set in the spec and leaves the rest as they are, so the same code
// serves a new view and a partial update.
void MainWindow::apply(Entry& e, const ViewSpec& spec) {
  View& v = *e.view;
  if (spec.frame) {
    v.frame = {spec.frame->x, spec.frame->y, spec.frame->width, spec.frame->height};
  }
  if (spec.fill) {
    e.fill_parent = *spec.fill;
  }
  if (spec.identifier) {
    v.set_ax_identifier(*spec.identifier);
  }
  if (spec.label) {
    v.ax_label = AxObject(*spec.label);
  }
  if (spec.enabled) {
    v.ax_enabled = *spec.enabled;
    // Disabled controls are drawn in grey; enabling drops the override rather than setting a
    // colour.
    v.text_color = *spec.enabled ? std::nullopt
                                 : std::optional<appkit::Color>(appkit::Color{0.5, 0.5, 0.5, 1});
  }
  if (spec.hidden) {
    v.hidden = *spec.hidden;
  }
  if (spec.background) {
    v.background = color(*spec.background);
  }
  // `text`, `value` and `checked` all write the same accessibility value, so if a spec has several
  // of them the last in this order wins.
  if (spec.text) {
    v.ax_value = AxObject(*spec.text);
  }
  if (spec.title) {
    e.title = *spec.title;
    v.ax_title = AxObject(*spec.title);
  }
  if (spec.value) {
    v.ax_value = AxObject(*spec.value);
  }
  if (spec.checked) {
    e.checked = *spec.checked;
    v.ax_value = AxObject(appkit::AxNumber{e.checked ? 1.0 : 0.0, false});
  }
  if (spec.content_size && e.document) {
    e.document->frame.width = spec.content_size->width;
    e.document->frame.height = spec.content_size->height;
  }
  if (spec.url) {
    v.url = *spec.url;
  }
  if (spec.page_title) {
    v.title = *spec.page_title;
  }
  if (spec.on_press) {
    e.on_press = *spec.on_press;
  }
  if (spec.on_change) {
    e.on_change = *spec.on_change;
  }
  // Run at once so that filling and the clip size take effect now and not only at the next redraw.
  if (v.layout) {
    v.layout(v);
  }
  // Must come last, as the drawn text is derived from the value, title and checked state set
  // above.
  refresh_text(e);
}

// Rebuilds the text that is drawn from the entry's state. It has to be called after each change to
// the value, title or checked state; a ticked box titled Save shows as "[x] Save".
void MainWindow::refresh_text(Entry& e) {
  View& v = *e.view;
  switch (e.kind) {
    case Kind::text:
      v.text = ax_text(v.ax_value);
      break;
    case Kind::button:
      v.text = e.title;
      break;
    case Kind::checkbox:
      v.text = (e.checked ? "[x] " : "[ ] ") + e.title;
      break;
    case Kind::text_field:
      v.text = ax_text(v.ax_value);
      break;
    case Kind::secure_field:
      // The bullets go only into the drawn text; ax_value keeps the real one for on_key to edit.
      v.text = bullets(ax_text(v.ax_value));
      break;
    case Kind::view:
    case Kind::scroll:
    case Kind::web_view:
      break;
  }
}

void MainWindow::remove(std::uint32_t id) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) {
    return;
  }
  if (it->second.parent) {
    if (auto p = entries_.find(*it->second.parent); p != entries_.end()) {
      // Without this the parent would keep a stale id, and removing the parent later would throw
      // in entries_.at().
      std::erase(p->second.children, id);
    }
  }
  // Detaching the top view takes its subviews out of the window with it; only their entries still
  // need clearing.
  it->second.view->remove_from_superview();
  std::vector<std::uint32_t> doomed{id};
  // The list grows while it is walked, hence the index instead of iterators. With children 2 and 3
  // under 1, and 4 under 2, it becomes 1, 2, 3, 4. Entries are erased afterwards, so each lookup
  // here still succeeds.
  for (std::size_t i = 0; i < doomed.size(); ++i) {
    const auto& children = entries_.at(doomed[i]).children;
    doomed.insert(doomed.end(), children.begin(), children.end());
  }
  for (const std::uint32_t d : doomed) {
    entries_.erase(d);
  }
  request_redraw();
}

// Returns false for an unknown id or a disabled control and true once the press was handled,
// whether or not a listener is set.
bool MainWindow::press(std::uint32_t id) {
  const auto it = entries_.find(id);
  if (it == entries_.end() || it->second.view->ax_enabled == false) {
    return false;
  }
  Entry& e = it->second;
  if (e.kind == Kind::checkbox) {
    // The new state and text are in place before the listener is told. A checkbox reports "change"
    // with its new state first and then "press", like a button.
    e.checked = !e.checked;
    e.view->ax_value = AxObject(appkit::AxNumber{e.checked ? 1.0 : 0.0, false});
    refresh_text(e);
    notify(e.on_change, id, "change", Value(e.checked));
  }
  notify(e.on_press, id, "press", std::nullopt);
  request_redraw();
  return true;
}

// Takes both typed text and values set through accessibility, so each of them updates the drawn
// text and reports a "change".
void MainWindow::set_field_value(std::uint32_t id, std::string value) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) {
    return;
  }
  it->second.view->ax_value = AxObject(value);
  refresh_text(it->second);
  notify(it->second.on_change, id, "change", Value(std::move(value)));
  request_redraw();
}

// Calls the listener with one object holding the event name, the id, the view's identifier if the
// entry exists, and a value if there is one. An empty listener is skipped.
void MainWindow::notify(const FunctionRef& listener, std::uint32_t id, const char* event,
                        std::optional<Value> value) {
  if (!listener) {
    return;
  }
  const auto it = entries_.find(id);
  // A double holds every 32-bit id exactly.
  Value::Object e{{"event", Value(event)}, {"id", Value(static_cast<double>(id))}};
  if (it != entries_.end()) {
    e.emplace("identifier", Value(ax_text(it->second.view->ax_identifier)));
  }
  if (value) {
    e.emplace("value", std::move(*value));
  }
  listener->call({Value(std::move(e))});
}

void MainWindow::on_key(const std::string& typed, bool backspace) {
  View* focused = window_->first_responder();
  for (auto& [id, e] : entries_) {
    // The focus is known only as a view, so its entry is found by comparing pointers. Keys are
    // dropped when the focus is not on a field.
    if (e.view.get() == focused && is_field(e.kind)) {
      std::string value = ax_text(e.view->ax_value);
      if (backspace) {
        drop_last_scalar(value);
      } else if (!typed.empty()) {
        value += typed;
      } else {
        // A key that types nothing must not report a change.
        return;
      }
      set_field_value(id, std::move(value));
      // Leaving here also keeps the loop from stepping on after a listener has had the chance to
      // change entries_.
      return;
    }
  }
}

void MainWindow::on_wheel(double x, double y, double dx, double dy) {
  View* v = content_->hit_test({x, content_->frame.height - y});
  // Climbs from the view under the pointer to the nearest scroll view, so the wheel also works
  // over the content inside it.
  for (; v != nullptr && v->kind() != ViewKind::scroll_view; v = v->superview()) {
  }
  View* clip = v != nullptr ? appkit::scroll_content_view(*v) : nullptr;
  View* doc = clip != nullptr ? appkit::clip_document_view(*clip) : nullptr;
  if (doc == nullptr) {
    return;
  }
  const appkit::Rect c = clip->bounds();
  const appkit::Rect d = doc->frame;
  clip->bounds_origin.x = std::clamp(c.x + dx, d.x, d.x + std::max(d.width - c.width, 0.0));
  // With a document 1000 high in a clip of 400 the offset ends at 600, so 550 plus 100 gives 600.
  // For a document smaller than the clip the max keeps the upper bound from falling below the
  // lower one, which std::clamp requires.
  clip->bounds_origin.y = std::clamp(c.y + dy, d.y, d.y + std::max(d.height - c.height, 0.0));
  request_redraw();
}

// Sets only the window and content sizes; views that fill their parent follow when the redraw lays
// out the tree.
void MainWindow::resize(double width, double height) {
  window_->frame.width = width;
  window_->frame.height = height;
  content_->frame = {0, 0, width, height};
  request_redraw();
}

void MainWindow::request_redraw() {
  if (!surface_ || redraw_posted_) {
    return;
  }
  redraw_posted_ = true;
  // Changes that arrive together are drawn once.
  dispatch::main_queue().async([this] { redraw(); });
}

void MainWindow::redraw() {
  // Cleared before the work, so a change made during layout or drawing posts a redraw of its own.
  redraw_posted_ = false;
  // Nothing is drawn while the window is unmapped; the surface's exposed callback asks for a new
  // redraw.
  if (!surface_ || !surface_->mapped()) {
    return;
  }
  // Layout comes before rendering so that the picture shows current frames.
  content_->layout_subtree_if_needed();
  auto picture =
      appkit::render(*content_, content_->bounds(), 1.0, window_->effective_appearance());
  // If rendering gives no picture, nothing is presented.
  if (picture) {
    surface_->present(*picture);
  }
}

}  // namespace framework::main_window
