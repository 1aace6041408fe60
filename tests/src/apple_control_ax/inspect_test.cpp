#include "src/apple_control_ax/inspect.hpp"

#include <gtest/gtest.h>

#include "src/apple_control_ax/readers.hpp"
#include "tests/src/apple_control/ui_fixture.hpp"

namespace ax = quillmere::apple_control::ax;
using appkit::AxNumber;
using appkit::AxObject;
using appkit::View;
using appkit::ViewKind;
using testing_support::add;
using testing_support::view;

namespace {

class Inspect : public ::testing::Test {
 protected:
  void SetUp() override { dispatch::bind_main_thread(); }
  void TearDown() override { testing_support::clear_windows(); }

  static base::Json nodes() {
    auto r = ax::run(std::nullopt);
    EXPECT_TRUE(r.has_value());
    return r ? (*r)["nodes"] : base::Json();
  }

  static base::Json node_named(const std::string& identifier) {
    for (const auto& n : nodes()) {
      if (n["identifier"] == identifier) {
        return n;
      }
    }
    return nullptr;
  }
};

base::Json expected_node(const View& v, const std::string& id, const std::string& role,
                         const std::string& name, const std::string& value, bool masked,
                         base::Json parents, base::Json rect, bool pressable = false,
                         bool checked = false) {
  return base::Json{{"axId", ax::identifier_for(&v)},
                    {"checked", checked},
                    {"disabled", false},
                    {"expanded", false},
                    {"focused", false},
                    {"identifier", id},
                    {"masked", masked},
                    {"name", name},
                    {"occluded", false},
                    {"parents", std::move(parents)},
                    {"pressable", pressable},
                    {"rect", std::move(rect)},
                    {"role", role},
                    {"selected", false},
                    {"value", value},
                    {"visible", true}};
}

base::Json rect(double x, double y, double w, double h) {
  return base::Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

TEST_F(Inspect, TreeIsReportedInWalkOrderWithMaskingParentsAndClipping) {
  testing_support::NativeWindow w;
  View& save = add(*w.root, view({10, 10, 80, 24}, "save"));
  save.set_role("AXButton");
  save.ax_label = AxObject(std::string("Save"));
  save.on_press = [] { return true; };
  View& login = add(*w.root, view({10, 50, 200, 24}, "login"));
  login.set_role("AXSecureTextField");
  login.ax_label = AxObject(std::string("Login"));
  login.ax_value = AxObject(std::string("hunter2"));
  View& inner = add(login, view({0, 0, 50, 24}, "inner"));
  inner.set_role("AXStaticText");
  inner.ax_label = AxObject(std::string("x"));
  View& text = add(*w.root, view({10, 90, 100, 20}));
  text.set_role("AXStaticText");
  text.ax_label = AxObject(std::string("hello"));
  View& agree = add(text, view({0, 0, 20, 20}, "agree"));
  agree.set_role("AXCheckBox");
  agree.ax_value = AxObject(AxNumber{1, false});
  View& clip = add(*w.root, view({10, 120, 100, 50}, "", ViewKind::clip_view));
  add(clip, view({0, 100, 50, 20}, "scrolled-away"));
  View& empty = add(*w.root, view({300, 0, 0, 0}, "zero-size"));
  empty.flipped = true;
  View& visible_child = add(empty, view({0, 0, 40, 40}, "outside-parent"));
  visible_child.set_role("AXButton");

  const std::string root_id = "full-macos-native-root";
  const base::Json expected = base::Json::array({
      expected_node(*w.root, root_id, "generic", "", "", false, base::Json::array(),
                    rect(0, 0, 400, 300)),
      expected_node(save, "save", "button", "Save", "", false, {root_id}, rect(10, 10, 80, 24),
                    true),
      expected_node(login, "login", "textbox", "[masked]", "[masked]", true, {root_id},
                    rect(10, 50, 200, 24)),
      expected_node(inner, "inner", "text", "[masked]", "[masked]", true, {root_id, "login"},
                    rect(10, 50, 50, 24)),
      expected_node(agree, "agree", "checkbox", "", "1", false, {root_id}, rect(10, 90, 20, 20),
                    false, true),
      expected_node(visible_child, "outside-parent", "button", "", "", false,
                    {root_id, "zero-size"}, rect(300, 0, 40, 40)),
  });
  EXPECT_EQ(nodes(), expected);
  // Keys leave in byte order, as JavaScript and the socket see them.
  EXPECT_EQ(nodes()[0].begin().key(), "axId");
}

TEST_F(Inspect, NoWindowOrNoMarkerGivesEmptyTree) {
  EXPECT_EQ(nodes(), base::Json::array());
  auto plain = std::make_shared<appkit::Window>(appkit::Rect{0, 0, 100, 100});
  plain->set_content_view(view({0, 0, 100, 100}, "something-else"));
  plain->key = true;
  appkit::application().windows.push_back(plain);
  EXPECT_EQ(nodes(), base::Json::array());
}

TEST_F(Inspect, RolesMaskingAndTexts) {
  testing_support::NativeWindow w;
  struct Case {
    std::string id;
    std::string ax_role;
    std::string subrole;
    AxObject value;
    bool pressable;
    std::string role;
    bool masked;
    bool checked;
  };
  const std::vector<Case> cases = {
      {"MY-PASSWORD-box", "AXTextField", "", AxObject(std::string("v")), false, "textbox", true,
       false},
      {"pass-word", "AXTextField", "", AxObject(std::string("v")), false, "textbox", false, false},
      {"api_key-field", "", "", AxObject(std::string("v")), false, "generic", true, false},
      {"secure-sub", "AXTextField", "AXSecureTextField", AxObject(std::string("v")), false,
       "textbox", true, false},
      {"check-true", "AXCheckBox", "", AxObject(std::string("true")), false, "checkbox", false,
       false},
      {"radio-on", "AXRadioButton", "", AxObject(AxNumber{1, true}), false, "radio", false, true},
      {"sheet-dialog", "AXGroup", "AXDialog", AxObject(), false, "dialog", false, false},
      {"press-me", "AXGroup", "", AxObject(), true, "button", false, false},
      {"popup", "AXPopUpButton", "", AxObject(appkit::AxOther{}), false, "combobox", false, false},
  };
  double y = 0;
  for (const auto& c : cases) {
    View& v = add(*w.root, view({0, y, 50, 10}, c.id));
    y += 12;
    if (!c.ax_role.empty()) {
      v.set_role(c.ax_role);
    }
    if (!c.subrole.empty()) {
      v.ax_subrole = AxObject(c.subrole);
    }
    v.ax_value = c.value;
    if (c.pressable) {
      v.on_press = [] { return true; };
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const base::Json n = node_named(c.id);
    ASSERT_TRUE(n.is_object());
    EXPECT_EQ(n["role"], c.role);
    EXPECT_EQ(n["masked"], c.masked);
    EXPECT_EQ(n["checked"], c.checked);
    if (c.masked) {
      EXPECT_EQ(n["value"], "[masked]");
    }
  }
  EXPECT_EQ(node_named("popup")["value"], "");
}

TEST_F(Inspect, LongLabelIsCutToThousandScalars) {
  testing_support::NativeWindow w;
  View& v = add(*w.root, view({0, 0, 50, 10}, "long"));
  std::string label;
  for (int i = 0; i < 2000; ++i) {
    label += "\xE4\xB8\xAD";  // one three-byte scalar
  }
  v.ax_label = AxObject(label);
  EXPECT_EQ(node_named("long")["name"], label.substr(0, 3000));
  EXPECT_EQ(ax::string(AxObject(std::string(1500, 'a'))).size(), 1000u);
}

TEST_F(Inspect, NodeIdsFollowTheViewsAddress) {
  testing_support::NativeWindow w;
  auto first = view({0, 0, 50, 10}, "a");
  w.root->add_subview(first);
  const std::string id = node_named("a")["axId"];
  EXPECT_EQ(id.size(), 19u);
  EXPECT_EQ(id.substr(0, 3), "ax-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_EQ(node_named("a")["axId"], id);
  EXPECT_EQ(ax::identifier_for(first.get()), id);
  EXPECT_NE(ax::identifier_for(w.root), id);
}

TEST_F(Inspect, SipHashMatchesReferenceVector) {
  // The reference SipHash-2-4 vector for key 00..0f and message 00..07 checks the rounds and
  // the final block that the 1-3 variant shares.
  EXPECT_EQ(ax::siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 0x0706050403020100ULL),
            0x93f5f5799a932462ULL);
}

TEST_F(Inspect, WebViewIsANodeButNotWalked) {
  testing_support::NativeWindow w;
  View& web = add(*w.root, view({0, 0, 200, 100}, "page", ViewKind::web_view));
  web.set_role("AXGroup");
  add(web, view({0, 0, 20, 20}, "inside-page"));
  EXPECT_EQ(node_named("page")["role"], "generic");
  EXPECT_TRUE(node_named("inside-page").is_null());
}

TEST_F(Inspect, Occlusion) {
  struct Case {
    const char* name;
    std::function<void(View& root, View& button)> arrange;
    bool occluded;
  };
  const std::vector<Case> cases = {
      {"nothing above", [](View&, View&) {}, false},
      {"covered by a later sibling",
       [](View& root, View&) {
         add(root, view({0, 0, 100, 100}));
       },
       true},
      {"button answered by its own child",
       [](View&, View& button) {
         add(button, view({0, 0, 80, 24}));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::clear_windows();
    testing_support::NativeWindow w;
    View& button = add(*w.root, view({10, 10, 80, 24}, "target"));
    button.set_role("AXButton");
    c.arrange(*w.root, button);
    EXPECT_EQ(node_named("target")["occluded"], c.occluded);
  }
}

TEST_F(Inspect, AncestorAnswersAndSiblingsDrawnAbove) {
  // The group answers every hit itself, so the root's hit test reaches an ancestor of the
  // button; what decides is whether a sibling drawn above the button answers at its centre.
  struct Case {
    const char* name;
    std::function<void(View& group, View& button)> arrange;
    bool occluded;
  };
  const std::vector<Case> cases = {
      {"no sibling", [](View&, View&) {}, false},
      {"earlier sibling with a higher z",
       [](View& group, View& button) {
         auto above = view({0, 0, 200, 200});
         above->layer = appkit::Layer{};
         above->layer->z = 1;
         group.set_subviews({above, button.shared_from_this()});
       },
       true},
      {"earlier sibling with equal z is below",
       [](View& group, View& button) {
         group.set_subviews({view({0, 0, 200, 200}), button.shared_from_this()});
       },
       false},
      {"identified later sibling",
       [](View& group, View&) {
         add(group, view({0, 0, 200, 200}, "cover"));
       },
       true},
      {"later overlays container",
       [](View& group, View&) {
         add(group, view({0, 0, 200, 200}, "macos-native-app-overlays"));
       },
       false},
      {"unidentified child of the overlays container",
       [](View& group, View&) {
         View& overlays = add(group, view({0, 0, 200, 200}, "macos-native-app-overlays"));
         add(overlays, view({0, 0, 200, 200}));
       },
       false},
      {"unidentified child of another container",
       [](View& group, View&) {
         View& other = add(group, view({0, 0, 200, 200}, "other"));
         other.ignores_hits = true;
         add(other, view({0, 0, 200, 200}));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::clear_windows();
    testing_support::NativeWindow w;
    View& group = add(*w.root, view({0, 0, 200, 200}));
    group.captures_hits = true;
    View& button = add(group, view({10, 10, 80, 24}, "target"));
    button.set_role("AXButton");
    c.arrange(group, button);
    EXPECT_EQ(node_named("target")["occluded"], c.occluded);
  }
}

TEST_F(Inspect, DispatchRunsOnTheMainQueue) {
  testing_support::NativeWindow w;
  auto got = testing_support::run_async(ax::dispatch(std::nullopt));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((**got)["nodes"].size(), 1u);
}

}  // namespace
