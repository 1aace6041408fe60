#include "src/apple_control/target.hpp"

#include <algorithm>
#include <tuple>

#include "src/apple_control/errors.hpp"
#include "src/apple_control_ax/readers.hpp"

namespace quillmere::apple_control {
namespace {

using appkit::View;

bool contains(const std::optional<std::string>& text, const std::string& tag) {
  return text && text->find(tag) != std::string::npos;
}

void collect_web_views(View& content, std::vector<View*>& out) {
  std::vector<View*> stack{&content};
  while (!stack.empty()) {
    View* v = stack.back();
    stack.pop_back();
    if (web_view(*v)) {
      out.push_back(v);
      continue;
    }
    for (const auto& child : v->subviews()) {
      stack.push_back(child.get());
    }
  }
}

}  // namespace

std::uint8_t tagged(const std::optional<std::string>& identifier,
                    const std::optional<std::string>& title, const std::optional<std::string>& url,
                    const std::string& tag) {
  if (identifier && *identifier == tag) {
    return 2;
  }
  return contains(title, tag) || contains(url, tag) ? 1 : 0;
}

base::Result<Target> choose(const std::vector<Candidate>& candidates, bool tag_required) {
  const Candidate* best = nullptr;
  auto key = [](const Candidate& c) {
    return std::tuple(c.tag_match, c.main_or_key, c.normal_level, c.area);
  };
  for (const Candidate& c : candidates) {
    if (tag_required && c.tag_match == 0) {
      continue;
    }
    if (best == nullptr || key(c) > key(*best)) {
      best = &c;
    }
  }
  if (best == nullptr) {
    return base::fail(tag_required ? errors::kInvalidParams : errors::kInternalError,
                      "no window to target");
  }
  return Target{best->window, best->view};
}

base::Result<Target> target(CaptureMode mode, const std::optional<std::string>& frame_tag) {
  const bool has_tag = frame_tag && !frame_tag->empty();
  std::vector<Candidate> candidates;
  for (const auto& window : appkit::application().windows) {
    View* content = window->content_view();
    if (content == nullptr) {
      continue;
    }
    const std::uint8_t window_match =
        has_tag ? tagged(window->identifier, window->title, std::nullopt, *frame_tag) : 0;
    std::vector<View*> views;
    if (mode == CaptureMode::native) {
      views.push_back(content);
    } else {
      collect_web_views(*content, views);
    }
    for (View* v : views) {
      const double area = v->frame.width * v->frame.height;
      if (!(area > 0)) {
        continue;
      }
      Candidate c{0, window->main || window->key, window->level == 0, area, window.get(), v};
      if (has_tag) {
        const auto url = mode == CaptureMode::webview ? v->url : std::nullopt;
        c.tag_match = std::max(window_match, tagged(v->identifier, v->title, url, *frame_tag));
      }
      candidates.push_back(c);
    }
  }
  if (mode == CaptureMode::native && !has_tag) {
    std::erase_if(candidates, [](const Candidate& c) { return !ax::has_native_root(*c.view); });
    if (candidates.empty()) {
      return base::fail(errors::kUiNotReady, "no window shows the native interface");
    }
  }
  return choose(candidates, has_tag);
}

std::optional<Geometry> geometry(const View& root, const View& view, const appkit::Rect& clip) {
  if (view.hidden || view.alpha <= 0.01) {
    return std::nullopt;
  }
  if (view.layer && (view.layer->hidden || view.layer->opacity <= 0.01)) {
    return std::nullopt;
  }
  const appkit::Rect frame = view.convert_rect_to(view.bounds(), &root);
  const appkit::Rect visible = appkit::intersect(frame, clip);
  const bool clips = (view.layer && view.layer->masks_to_bounds) ||
                     view.clips_to_bounds.value_or(false) ||
                     view.kind() == appkit::ViewKind::clip_view;
  if (!clips) {
    return Geometry{visible, clip};
  }
  if (visible.width > 0 && visible.height > 0) {
    return Geometry{visible, visible};
  }
  return std::nullopt;
}

double z(const View& view) {
  return view.layer ? view.layer->z : 0.0;
}

bool web_view(const View& view) {
  return view.kind() == appkit::ViewKind::web_view;
}

base::Result<std::optional<std::string>> appearance(const std::string& name) {
  if (name == "light") {
    return std::optional<std::string>(appkit::APPEARANCE_LIGHT);
  }
  if (name == "dark") {
    return std::optional<std::string>(appkit::APPEARANCE_DARK);
  }
  if (name == "system") {
    return std::optional<std::string>();
  }
  return base::fail(errors::kInvalidParams, "unknown appearance");
}

}  // namespace quillmere::apple_control
