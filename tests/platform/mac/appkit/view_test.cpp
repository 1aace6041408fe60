#include <gtest/gtest.h>

#include "platform/mac/appkit/render.hpp"
#include "platform/mac/appkit/window.hpp"

using appkit::Point;
using appkit::Rect;
using appkit::View;
using appkit::ViewKind;

namespace {

struct Tree {
  std::shared_ptr<appkit::Window> window = std::make_shared<appkit::Window>(Rect{0, 0, 400, 300});
  std::shared_ptr<View> content = std::make_shared<View>(ViewKind::plain, Rect{0, 0, 400, 300});
  std::shared_ptr<View> panel = std::make_shared<View>(ViewKind::plain, Rect{100, 50, 200, 100});
  std::shared_ptr<View> leaf = std::make_shared<View>(ViewKind::plain, Rect{10, 20, 30, 40});

  Tree(bool content_flipped, bool panel_flipped) {
    content->flipped = content_flipped;
    panel->flipped = panel_flipped;
    content->add_subview(panel);
    panel->add_subview(leaf);
    window->set_content_view(content);
  }
};

TEST(ViewGeometry, ConversionsFollowFlippedness) {
  struct Case {
    bool content_flipped;
    bool panel_flipped;
    Rect leaf_in_content;
    Point leaf_origin_in_window;
  };
  const std::vector<Case> cases = {
      // Same orientation all the way: frames just add up.
      {false, false, {110, 70, 30, 40}, {110, 70}},
      // The leaf itself is unflipped: its origin is its bottom left corner.
      {true, true, {110, 70, 30, 40}, {110, 190}},
      // A flipped panel in an unflipped content view: the leaf hangs from the panel's top.
      {false, true, {110, 90, 30, 40}, {110, 90}},
      {true, false, {110, 90, 30, 40}, {110, 170}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.content_flipped) + std::to_string(c.panel_flipped));
    Tree t(c.content_flipped, c.panel_flipped);
    EXPECT_EQ(t.leaf->convert_rect_to(t.leaf->bounds(), t.content.get()), c.leaf_in_content);
    EXPECT_EQ(t.leaf->convert_point_to({0, 0}, nullptr), c.leaf_origin_in_window);
    const Point back = t.leaf->convert_point_from(t.leaf->convert_point_to({3, 4}, t.content.get()),
                                                  t.content.get());
    EXPECT_EQ(back, (Point{3, 4}));
  }
}

TEST(ViewGeometry, HitTestPicksTheTopmostVisibleView) {
  Tree t(true, true);
  const Point on_leaf = t.leaf->convert_point_to({5, 5}, nullptr);
  EXPECT_EQ(t.content->hit_test(on_leaf), t.leaf.get());
  auto cover = std::make_shared<View>(ViewKind::plain, Rect{0, 0, 200, 100});
  t.panel->add_subview(cover);
  EXPECT_EQ(t.content->hit_test(on_leaf), cover.get());
  cover->hidden = true;
  EXPECT_EQ(t.content->hit_test(on_leaf), t.leaf.get());
  t.leaf->ignores_hits = true;
  EXPECT_EQ(t.content->hit_test(on_leaf), t.panel.get());
  EXPECT_EQ(t.content->hit_test({399, 299}), t.content.get());
  EXPECT_EQ(t.content->hit_test({401, 10}), nullptr);
  EXPECT_TRUE(t.leaf->is_descendant_of(t.content.get()));
  EXPECT_TRUE(t.leaf->is_descendant_of(t.leaf.get()));
  EXPECT_FALSE(t.panel->is_descendant_of(t.leaf.get()));
}

TEST(ViewGeometry, ScrollRectToVisibleMovesTheClipWithinTheDocument) {
  auto doc = std::make_shared<View>(ViewKind::plain, Rect{0, 0, 100, 1000});
  doc->flipped = true;
  auto item = std::make_shared<View>(ViewKind::plain, Rect{0, 500, 100, 50});
  doc->add_subview(item);
  auto scroll = appkit::make_scroll_view({0, 0, 100, 200}, doc);
  View* clip = appkit::scroll_content_view(*scroll);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(appkit::clip_document_view(*clip), doc.get());
  appkit::scroll_rect_to_visible(*item, item->bounds());
  EXPECT_EQ(clip->bounds_origin, (Point{0, 350}));
  appkit::scroll_rect_to_visible(*item, item->bounds());
  EXPECT_EQ(clip->bounds_origin, (Point{0, 350})) << "already visible: no move";
  auto top = std::make_shared<View>(ViewKind::plain, Rect{0, 0, 100, 10});
  doc->add_subview(top);
  appkit::scroll_rect_to_visible(*top, top->bounds());
  EXPECT_EQ(clip->bounds_origin, (Point{0, 0}));
}

TEST(Render, DrawsBackgroundsClipsAndChineseText) {
  auto root = std::make_shared<View>(ViewKind::plain, Rect{0, 0, 100, 60});
  root->flipped = true;
  auto clipper = std::make_shared<View>(ViewKind::plain, Rect{0, 0, 50, 30});
  clipper->clips_to_bounds = true;
  auto wide = std::make_shared<View>(ViewKind::plain, Rect{0, 0, 100, 30});
  wide->background = appkit::Color{0, 0, 1, 1};
  clipper->add_subview(wide);
  root->add_subview(clipper);
  auto label = std::make_shared<View>(ViewKind::plain, Rect{0, 30, 100, 30});
  label->text = "中文";
  label->font_size = 20;
  root->add_subview(label);
  auto bitmap = appkit::render(*root, root->bounds(), 2, appkit::APPEARANCE_LIGHT);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->width, 200);
  EXPECT_EQ(bitmap->height, 120);
  EXPECT_EQ(bitmap->pixel(10, 10), 0xff0000ffu);   // blue inside the clip
  EXPECT_NE(bitmap->pixel(150, 10), 0xff0000ffu);  // clipped away
  int inked = 0;
  for (int y = 60; y < 120; ++y) {
    for (int x = 0; x < 200; ++x) {
      inked += (bitmap->pixel(x, y) & 0xff) < 100 ? 1 : 0;
    }
  }
  EXPECT_GT(inked, 50) << "the glyphs left dark pixels";
  EXPECT_EQ(appkit::render(*root, {0, 0, 0, 10}, 1, appkit::APPEARANCE_LIGHT), nullptr);
}

}  // namespace
