#include "src/apple_control_ax/actions.hpp"

#include <algorithm>
#include <cmath>

#include "platform/base/errors.hpp"
#include "src/apple_control/target.hpp"
#include "src/apple_control_ax/inspect.hpp"
#include "src/apple_control_ax/readers.hpp"

namespace quillmere::apple_control::ax {
namespace {

using appkit::Point;
using appkit::View;
using appkit::ViewKind;

base::Json ok() {
  return base::Json{{"ok", true}};
}

base::Json ok_via(const char* via) {
  return base::Json{{"ok", true}, {"via", via}};
}

auto invalid(const char* detail) {
  return base::fail(base::errors::kInvalidParams, detail);
}

std::string text_member(const base::Json& request, const char* key) {
  const auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Match {
  View* view = nullptr;
  appkit::Rect visible;
  bool masked = false;
};

std::optional<Match> find(View& root, const base::Json& request) {
  const std::string ax_id = text_member(request, "axId");
  const std::string id = text_member(request, "identifier");
  if (ax_id.empty() && id.empty()) {
    return std::nullopt;
  }
  std::optional<Match> found;
  walk(root, [&](const Visit& v) {
    bool match = ax_id.empty()
                     ? v.identifier == id
                     : identifier_for(v.view) == ax_id && (id.empty() || v.identifier == id);
    if (match && v.visible.width > 0 && v.visible.height > 0) {
      found = Match{v.view, v.visible, v.masked};
      return true;
    }
    return false;
  });
  return found;
}

Point centre(const appkit::Rect& r) {
  return {r.x + r.width / 2, r.y + r.height / 2};
}

bool usable(View& root, const Match& m) {
  const Point c = centre(m.visible);
  const bool disabled = m.view->ax_enabled.has_value() && !*m.view->ax_enabled;
  return hit(root, *m.view, c.x, c.y) && !disabled;
}

base::Result<base::Json> click(appkit::Window& window, View& root, const Match& m,
                               const base::Json& request, int count) {
  const Point at = root.convert_point_to(centre(m.visible), nullptr);
  const auto trusted = request.find("trusted");
  const bool is_trusted = trusted != request.end() && trusted->is_boolean() && trusted->get<bool>();
  const char* via = "window";
  for (int k = 1; k <= count; ++k) {
    if (k > 1 && !usable(root, m)) {
      return invalid("view no longer reachable");
    }
    if (pressable(*m.view) && !is_trusted && m.view->on_press()) {
      via = "accessibility";
      continue;
    }
    appkit::Event e;
    e.type = appkit::EventType::left_mouse_down;
    e.location = at;
    e.timestamp = appkit::application().uptime();
    e.window_number = window.number();
    e.click_count = k;
    e.pressure = 1.0;
    window.send_event(e);
    e.type = appkit::EventType::left_mouse_up;
    e.pressure = 0.0;
    window.send_event(e);
    via = "window";
  }
  return ok_via(via);
}

View* text_view_at(View& start) {
  std::vector<View*> stack{&start};
  while (!stack.empty()) {
    View* v = stack.back();
    stack.pop_back();
    if (v->kind() == ViewKind::text_field || v->kind() == ViewKind::text_view) {
      return v;
    }
    if (web_view(*v)) {
      continue;
    }
    for (const auto& child : v->subviews()) {
      stack.push_back(child.get());
    }
  }
  return nullptr;
}

double distance(const base::Json& request) {
  const auto it = request.find("px");
  const double px = it != request.end() && it->is_number() ? it->get<double>() : 360.0;
  return std::clamp(std::isnan(px) ? 360.0 : px, 1.0, 10000.0);
}

std::string direction(const base::Json& request) {
  const auto it = request.find("direction");
  return it != request.end() && it->is_string() ? it->get<std::string>() : "into-view";
}

base::Result<base::Json> scroll_view(View& scroll, View& target, const base::Json& request) {
  View* clip = appkit::scroll_content_view(scroll);
  View* doc = clip ? appkit::clip_document_view(*clip) : nullptr;
  if (doc == nullptr) {
    return invalid("scroll view without a document");
  }
  const Point before = clip->bounds_origin;
  const std::string dir = direction(request);
  if (dir == "into-view") {
    appkit::scroll_rect_to_visible(target, target.bounds());
  } else {
    const appkit::Rect d = doc->bounds();
    const double dist = distance(request);
    Point p = before;
    if (dir == "up") {
      p.y += doc->flipped ? -dist : dist;
    } else if (dir == "down") {
      p.y += doc->flipped ? dist : -dist;
    } else if (dir == "left") {
      p.x -= dist;
    } else if (dir == "right") {
      p.x += dist;
    } else {
      return invalid("unknown scroll direction");
    }
    const appkit::Rect c = clip->bounds();
    p.x = std::clamp(p.x, d.x, d.x + std::max(d.width - c.width, 0.0));
    p.y = std::clamp(p.y, d.y, d.y + std::max(d.height - c.height, 0.0));
    clip->bounds_origin = p;
  }
  return base::Json{{"ok", true}, {"scrolled", !(clip->bounds_origin == before)}};
}

base::Result<base::Json> scroll_action(View& container, View& target, const base::Json& request,
                                       Point at) {
  const std::string dir = direction(request);
  const bool horizontal = dir == "left" || dir == "right";
  const auto read = [&]() {
    return horizontal ? container.horizontal_bar : container.vertical_bar;
  };
  const std::optional<double> before = read();
  if (!before) {
    return invalid("scroll container without a scroll bar");
  }
  if (dir == "into-view") {
    appkit::scroll_rect_to_visible(target, target.bounds());
  } else {
    const double d = std::round(distance(request));
    appkit::Event e;
    e.type = appkit::EventType::scroll_wheel;
    if (dir == "up") {
      e.delta_y = d;
    } else if (dir == "down") {
      e.delta_y = -d;
    } else if (dir == "left") {
      e.delta_x = d;
    } else if (dir == "right") {
      e.delta_x = -d;
    } else {
      return invalid("unknown scroll direction");
    }
    const auto& screens = appkit::application().screens;
    if (screens.empty()) {
      return base::fail(base::errors::kInternalError, "no screen");
    }
    // Global display points have their origin at the top left of the first screen.
    const appkit::Window* w = target.window();
    const double wx = w ? w->frame.x : 0;
    const double wy = w ? w->frame.y : 0;
    e.location = {wx + at.x, screens.front().height - (wy + at.y)};
    if (container.on_scroll_wheel) {
      container.on_scroll_wheel(e);
    }
  }
  const std::optional<double> after = read();
  if (!after) {
    return invalid("scroll bar value went away");
  }
  return base::Json{{"ok", true}, {"scrolled", *after != *before}};
}

base::Result<base::Json> scroll(View& root, const Match& m, const base::Json& request) {
  const Point at = root.convert_point_to(centre(m.visible), nullptr);
  for (View* v = m.view; v != nullptr; v = v->superview()) {
    if (v->kind() == ViewKind::framework && string(v->ax_role) == "AXScrollArea") {
      return scroll_action(*v, *m.view, request, at);
    }
    if (v->kind() == ViewKind::scroll_view) {
      return scroll_view(*v, *m.view, request);
    }
  }
  return invalid("no scroll container above the view");
}

base::Result<base::Json> set_appearance(appkit::Window& window, const base::Json& request) {
  const auto it = request.find("appearance");
  if (it == request.end() || !it->is_string()) {
    return invalid("appearance must be a string");
  }
  auto resolved = appearance(it->get<std::string>());
  if (!resolved) {
    return base::fail(resolved.error());
  }
  window.appearance = *resolved;
  return ok();
}

}  // namespace

base::Result<base::Json> perform(appkit::Window& window, View& root, const base::Json& request) {
  if (!request.is_object()) {
    return invalid("request must be an object");
  }
  const auto action_it = request.find("action");
  const bool has_action = action_it != request.end() && action_it->is_string();
  const std::string action = has_action ? action_it->get<std::string>() : "";
  if (action == "setAppearance") {
    return set_appearance(window, request);
  }
  const auto m = find(root, request);
  if (!m) {
    return invalid("no visible view matches");
  }
  if (!usable(root, *m) || !has_action) {
    return invalid("view is occluded or disabled");
  }
  if (action == "press" || action == "click" || action == "dblclick") {
    return click(window, root, *m, request, action == "dblclick" ? 2 : 1);
  }
  if (action == "focus" || action == "blur") {
    View* text = text_view_at(*m->view);
    const bool accepted = action == "blur" ? window.make_first_responder(nullptr)
                                           : window.make_first_responder(text ? text : m->view);
    return accepted ? base::Result<base::Json>(ok_via("accessibility"))
                    : invalid("window refused the responder");
  }
  if (action == "setValue") {
    const auto value = request.find("value");
    if (m->masked || !m->view->value_settable || value == request.end() || !value->is_string()) {
      return invalid("value cannot be set");
    }
    m->view->set_accessibility_value(appkit::AxObject(value->get<std::string>()));
    return ok_via("accessibility");
  }
  if (action == "scroll") {
    return scroll(root, *m, request);
  }
  return invalid("unknown action");
}

}  // namespace quillmere::apple_control::ax
