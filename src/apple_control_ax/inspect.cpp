#include "src/apple_control_ax/inspect.hpp"

#include <array>
#include <cstdio>
#include <mutex>

#include "platform/base/ascii.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/errors.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/runtime/oneshot.hpp"
#include "src/apple_control/target.hpp"
#include "src/apple_control_ax/actions.hpp"
#include "src/apple_control_ax/readers.hpp"

namespace quillmere::apple_control::ax {
namespace {

using appkit::Rect;
using appkit::View;

std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

void sip_round(std::array<std::uint64_t, 4>& v) {
  v[0] += v[1];
  v[1] = rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = rotl(v[0], 32);
  v[2] += v[3];
  v[3] = rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = rotl(v[2], 32);
}

struct Key {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

const Key& key() {
  static const Key k = [] {
    std::array<std::uint8_t, 16> raw{};
    if (!base::secure_random(raw)) {
      std::abort();  // no random source: ids would be guessable
    }
    Key out;
    for (int i = 0; i < 8; ++i) {
      out.k0 |= std::uint64_t{raw[i]} << (8 * i);
      out.k1 |= std::uint64_t{raw[8 + i]} << (8 * i);
    }
    return out;
  }();
  return k;
}

const std::array<const char*, 7> SECRET_WORDS = {"password", "passwd", "secret",     "api-key",
                                                 "api_key",  "apikey", "token-input"};

bool secret_identifier(std::string_view raw) {
  const std::string id = base::ascii_lower(raw);
  for (const char* word : SECRET_WORDS) {
    if (id.find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string table_role(const std::string& r) {
  static const std::vector<std::pair<std::vector<std::string>, const char*>> table = {
      {{"AXButton", "AXMenuButton", "AXDisclosureTriangle"}, "button"},
      {{"AXCheckBox"}, "checkbox"},
      {{"AXComboBox", "AXPopUpButton"}, "combobox"},
      {{"AXDialog", "AXSheet"}, "dialog"},
      {{"AXImage"}, "image"},
      {{"AXLink"}, "link"},
      {{"AXMenu"}, "menu"},
      {{"AXMenuItem"}, "menuitem"},
      {{"AXRadioButton"}, "radio"},
      {{"AXScrollArea"}, "scroll"},
      {{"AXSlider"}, "slider"},
      {{"AXTab"}, "tab"},
      {{"AXTabGroup"}, "tablist"},
      {{"AXStaticText"}, "text"},
      {{"AXTextField", "AXTextArea", "AXSearchField", "AXSecureTextField"}, "textbox"},
  };
  for (const auto& [names, role] : table) {
    for (const auto& name : names) {
      if (name == r) {
        return role;
      }
    }
  }
  return "generic";
}

struct Entry {
  View* view;
  Rect clip;
  std::vector<std::string> parents;
  bool masked;
};

base::Json rect_json(const Rect& visible, const Rect& bounds, bool flipped) {
  const double y =
      flipped ? visible.y - bounds.y : bounds.height - (visible.y - bounds.y) - visible.height;
  return base::Json{
      {"x", visible.x - bounds.x}, {"y", y}, {"width", visible.width}, {"height", visible.height}};
}

base::Json node(View& root, const Visit& v) {
  const View& view = *v.view;
  const double cx = v.visible.x + v.visible.width / 2;
  const double cy = v.visible.y + v.visible.height / 2;
  std::string name = "[masked]";
  std::string value = "[masked]";
  if (!v.masked) {
    name = string(view.ax_label);
    if (name.empty()) {
      name = string(view.ax_title);
    }
    value = string(view.ax_value);
  }
  base::Json parents = base::Json::array();
  for (const auto& p : *v.parents) {
    parents.push_back(p);
  }
  return base::Json{
      {"identifier", v.identifier},
      {"axId", identifier_for(&view)},
      {"role", v.role},
      {"name", name},
      {"value", value},
      {"masked", v.masked},
      {"disabled", view.ax_enabled.has_value() && !*view.ax_enabled},
      {"occluded", !hit(root, *v.view, cx, cy)},
      {"focused", view.ax_focused.value_or(false)},
      {"selected", view.ax_selected.value_or(false)},
      {"expanded", view.ax_expanded.value_or(false)},
      {"checked", (v.role == "checkbox" || v.role == "radio") && string(view.ax_value) == "1"},
      {"pressable", pressable(view)},
      {"visible", true},
      {"parents", std::move(parents)},
      {"rect", rect_json(v.visible, root.bounds(), root.flipped)},
  };
}

base::Json inspect(View& root) {
  base::Json nodes = base::Json::array();
  walk(root, [&](const Visit& v) {
    const bool sized = v.visible.width > 0 && v.visible.height > 0;
    const bool plain = v.role == "text" || v.role == "image" || v.role == "generic";
    if (sized && (!v.identifier.empty() || !plain)) {
      nodes.push_back(node(root, v));
    }
    return false;
  });
  return base::Json{{"nodes", std::move(nodes)}};
}

// The siblings drawn above `f` within `p`: greater z, or equal z and later in subviews order.
bool above(View& p, View& f, double px, double py) {
  const double fz = z(f);
  bool after = false;
  for (const auto& s : p.subviews()) {
    if (s.get() == &f) {
      after = true;
      continue;
    }
    const double sz = z(*s);
    if (!(sz > fz || (after && sz == fz))) {
      continue;
    }
    View* answer = s->hit_test({px, py});
    if (answer == nullptr || string(answer->ax_identifier) == APP_OVERLAYS) {
      continue;
    }
    if (!string(answer->ax_identifier).empty()) {
      return true;
    }
    View* sup = answer->superview();
    if (sup == nullptr || string(sup->ax_identifier) != APP_OVERLAYS) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::uint64_t m) {
  std::array<std::uint64_t, 4> v = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                                    k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  v[3] ^= m;
  for (int i = 0; i < c_rounds; ++i) {
    sip_round(v);
  }
  v[0] ^= m;
  // Final block: no bytes left over, the length (8) in the top byte.
  const std::uint64_t b = std::uint64_t{8} << 56;
  v[3] ^= b;
  for (int i = 0; i < c_rounds; ++i) {
    sip_round(v);
  }
  v[0] ^= b;
  v[2] ^= 0xff;
  for (int i = 0; i < d_rounds; ++i) {
    sip_round(v);
  }
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::string identifier_for(const View* view) {
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(view));
  char buf[24];
  std::snprintf(buf, sizeof buf, "ax-%016llx",
                static_cast<unsigned long long>(siphash(1, 3, key().k0, key().k1, address)));
  return buf;
}

void walk(View& root, const std::function<bool(const Visit&)>& visit) {
  std::vector<Entry> stack;
  stack.push_back({&root, root.bounds(), {}, false});
  while (!stack.empty()) {
    Entry e = std::move(stack.back());
    stack.pop_back();
    View& view = *e.view;
    const auto g = geometry(root, view, e.clip);
    if (!g) {
      continue;
    }
    Visit v{&view, g->visible, identifier(view), "", e.masked, &e.parents};
    const std::string ax_role = string(view.ax_role);
    const std::string ax_subrole = string(view.ax_subrole);
    v.masked = e.masked || ax_role == "AXSecureTextField" || ax_subrole == "AXSecureTextField" ||
               secret_identifier(v.identifier);
    v.role = ax_subrole == "AXDialog" ? "dialog" : table_role(ax_role);
    if (v.role == "generic" && pressable(view)) {
      v.role = "button";
    }
    if (visit(v)) {
      return;
    }
    if (web_view(view)) {
      continue;
    }
    if (!v.identifier.empty()) {
      e.parents.push_back(v.identifier);
    }
    const auto& subviews = view.subviews();
    for (auto it = subviews.rbegin(); it != subviews.rend(); ++it) {
      stack.push_back({it->get(), g->clip, e.parents, v.masked});
    }
  }
}

bool hit(View& root, View& view, double x, double y) {
  const appkit::Point in_super = root.convert_point_to({x, y}, root.superview());
  View* answer = root.hit_test(in_super);
  if (answer == nullptr) {
    return false;
  }
  if (answer->is_descendant_of(&view)) {
    return true;
  }
  if (!view.is_descendant_of(answer)) {
    return false;
  }
  for (View* f = &view; f != answer;) {
    View* p = f->superview();
    if (p == nullptr) {
      return false;
    }
    const appkit::Point at = p->convert_point_from({x, y}, &root);
    if (above(*p, *f, at.x, at.y)) {
      return false;
    }
    f = p;
  }
  return true;
}

base::Result<base::Json> run(const std::optional<base::Json>& request) {
  auto t = target(CaptureMode::native, std::nullopt);
  if (!t) {
    if (!request && t.error().code == "ui_not_ready") {
      return base::Json{{"nodes", base::Json::array()}};
    }
    return base::fail(t.error());
  }
  t->root->layout_subtree_if_needed();
  if (!request) {
    return inspect(*t->root);
  }
  auto result = perform(*t->window, *t->root, *request);
  t->window->set_needs_display();  // an action may have changed what the window shows
  return result;
}

asio::awaitable<base::Result<base::Json>> dispatch(std::optional<base::Json> request) {
  auto [tx, rx] = runtime::oneshot<base::Result<base::Json>>();
  auto reply = std::make_shared<runtime::OneshotSender<base::Result<base::Json>>>(std::move(tx));
  ::dispatch::main_queue().async([reply, request = std::move(request)] {
    if (reply->is_closed()) {
      return;
    }
    std::move(*reply).send(run(request));
  });
  auto result = co_await rx.recv();
  if (!result) {
    co_return base::fail(base::errors::kInternalError, "main-queue job ended without a result");
  }
  co_return std::move(*result);
}

}  // namespace quillmere::apple_control::ax
