#include "src/apple_control/capture.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <numeric>

#include "platform/dispatch/queue.hpp"
#include "platform/mac/appkit/render.hpp"
#include "platform/runtime/oneshot.hpp"
#include "src/apple_control/errors.hpp"
#include "src/apple_control/target.hpp"
#include "src/apple_control_ax/readers.hpp"

namespace quillmere::apple_control {
namespace {

using appkit::Rect;
using appkit::View;

// Holds the completion until the first result (or the time limit) takes it.
struct Slot {
  std::mutex mutex;
  CaptureCompletion completion;  // guarded by mutex

  bool empty() {
    std::lock_guard lock(mutex);
    return !completion;
  }
};
using SlotRef = std::shared_ptr<Slot>;

void finish(const SlotRef& slot, base::Result<Snapshot> result) {
  CaptureCompletion completion;
  {
    std::lock_guard lock(slot->mutex);
    completion = std::move(slot->completion);
    slot->completion = nullptr;
  }
  if (completion) {
    completion(std::move(result));
  }
}

struct Tile {
  std::vector<Rect> parts;  // destination coordinates
  std::shared_ptr<View> web;
  Rect source;  // the web view's own coordinates
  Rect dest;    // capture coordinates, origin bottom left
  appkit::BitmapRef image;
};

bool positive(const Rect& r) {
  return r.width > 0 && r.height > 0;
}

// One native capture's walk: paint-order changes (undone by restore) and web-view tiles.
struct Scene {
  View& root;
  Rect capture;
  bool flipped;
  std::vector<std::pair<View*, std::vector<appkit::ViewRef>>> paint_order;
  std::vector<Tile> tiles;

  static bool covers(const View& v) {
    const bool layer_paints = v.layer && (v.layer->background || v.layer->has_contents);
    return v.opaque || layer_paints || z(v) > 0 || ax::overlay(v);
  }

  void visit(View& view, const Rect& clip) {
    const auto g = geometry(root, view, clip);
    if (!g) {
      return;
    }
    const Rect& vis = g->visible;
    const double y =
        flipped ? capture.height - (vis.y - capture.y) - vis.height : vis.y - capture.y;
    const Rect dest{vis.x - capture.x, y, vis.width, vis.height};
    if (web_view(view)) {
      if (positive(vis)) {
        tiles.push_back(
            {{dest}, view.shared_from_this(), view.convert_rect_from(vis, &root), dest, nullptr});
      }
      return;
    }
    if (!tiles.empty() && positive(vis) && covers(view)) {
      for (Tile& t : tiles) {
        const Rect cut = appkit::intersect(t.dest, dest);
        if (positive(cut)) {
          t.parts = cut_out(t.parts, cut);
        }
      }
    }
    reorder(view);
    const auto children = view.subviews();  // a copy: visiting never changes it
    for (const auto& child : children) {
      visit(*child, g->clip);
    }
  }

  void reorder(View& view) {
    const auto& current = view.subviews();
    std::vector<double> zs;
    for (const auto& child : current) {
      zs.push_back(z(*child));
    }
    const auto order = stable_order(zs);
    bool same = true;
    for (std::size_t i = 0; i < order.size(); ++i) {
      same = same && order[i] == i;
    }
    if (same) {
      return;
    }
    paint_order.emplace_back(&view, current);
    std::vector<appkit::ViewRef> sorted;
    for (std::size_t i : order) {
      sorted.push_back(current[i]);
    }
    view.set_subviews(std::move(sorted));
  }

  // Puts every re-sorted view's subviews back, last recorded first.
  void restore() {
    for (auto it = paint_order.rbegin(); it != paint_order.rend(); ++it) {
      it->first->set_subviews(it->second);
    }
    paint_order.clear();
  }
};

// A web view's page as its snapshot call delivers it, later on the main queue.
void snapshot_web_view(View& web, double scale, Rect source, std::optional<double> width,
                       appkit::SnapshotReply reply) {
  if (web.snapshot) {
    web.snapshot(source, width, std::move(reply));
    return;
  }
  const double s = width ? *width * scale / source.width : scale;
  auto image = appkit::render(web, source, s, appkit::APPEARANCE_LIGHT);
  ::dispatch::main_queue().async([image, reply = std::move(reply)] { reply(image); });
}

Snapshot compose(appkit::BitmapRef base, const std::vector<Tile>& tiles,
                 const SnapshotSizes& sizes) {
  const double sx = base->width / sizes.logical_width;
  const double sy = base->height / sizes.logical_height;
  auto device = [&](const Rect& r) {
    return Rect{r.x * sx, (sizes.logical_height - r.max_y()) * sy, r.width * sx, r.height * sy};
  };
  for (const Tile& t : tiles) {
    if (!t.image) {
      continue;
    }
    std::vector<Rect> clips;
    for (const Rect& p : t.parts) {
      clips.push_back(device(p));
    }
    appkit::draw_bitmap(*base, *t.image, device(t.dest), clips);
  }
  return Snapshot{sizes, std::move(base), false};
}

struct TileState {
  std::vector<Tile> tiles;
  std::size_t outstanding = 0;
  appkit::BitmapRef base;
  SnapshotSizes sizes;
};

void request_tiles(const SlotRef& slot, std::shared_ptr<TileState> state, double scale) {
  state->outstanding = state->tiles.size();
  for (std::size_t i = 0; i < state->tiles.size(); ++i) {
    Tile& t = state->tiles[i];
    snapshot_web_view(*t.web, scale, t.source, std::nullopt,
                      [slot, state, i](appkit::BitmapRef image) {
                        if (slot->empty()) {
                          return;
                        }
                        if (!image) {
                          finish(slot, base::fail(errors::kInternalError, "web snapshot failed"));
                          return;
                        }
                        state->tiles[i].image = std::move(image);
                        if (--state->outstanding == 0) {
                          finish(slot, compose(state->base, state->tiles, state->sizes));
                        }
                      });
  }
}

base::Status native_capture(const SlotRef& slot, const CaptureOptions& options,
                            const FastRenderer& renderer, appkit::Window& window, View& root,
                            const Rect& rect, const SnapshotSizes& sizes) {
  std::string look = window.effective_appearance();
  if (options.appearance) {
    auto named = appearance(*options.appearance);
    if (!named) {
      return base::fail(named.error());
    }
    if (*named) {
      look = **named;
    }
  }
  Scene scene{root, rect, root.flipped, {}, {}};
  scene.visit(root, rect);
  appkit::BitmapRef base;
  if (renderer && rect == root.bounds()) {
    base = renderer(root, sizes);
  }
  if (!base) {
    base = appkit::render(root, rect, sizes.scale_factor, look);
  }
  scene.restore();
  if (!base) {
    return base::fail(errors::kInternalError, "bitmap not drawn");
  }
  std::erase_if(scene.tiles, [](const Tile& t) { return t.parts.empty(); });
  if (scene.tiles.empty()) {
    finish(slot, Snapshot{sizes, std::move(base), false});
    return {};
  }
  auto state =
      std::make_shared<TileState>(TileState{std::move(scene.tiles), 0, std::move(base), sizes});
  request_tiles(slot, std::move(state), sizes.scale_factor);
  return {};
}

void web_capture(const SlotRef& slot, View& root, const Rect& rect, const SnapshotSizes& sizes) {
  std::optional<double> width;
  if (sizes.max_width && sizes.scale_factor * sizes.logical_width > *sizes.max_width) {
    width = std::max(*sizes.max_width / sizes.scale_factor, 1.0);
  }
  snapshot_web_view(root, sizes.scale_factor, rect, width, [slot, sizes](appkit::BitmapRef image) {
    if (slot->empty()) {
      return;
    }
    if (!image) {
      finish(slot, base::fail(errors::kInternalError, "web snapshot failed"));
      return;
    }
    finish(slot, Snapshot{sizes, std::move(image), true});
  });
}

base::Status begin(const CaptureOptions& options, const FastRenderer& renderer,
                   const SlotRef& slot) {
  auto t = target(options.mode, options.frame_tag);
  if (!t) {
    return base::fail(t.error());
  }
  View& root = *t->root;
  root.layout_subtree_if_needed();
  const Rect b = root.bounds();
  Rect rect = b;
  if (options.rect) {
    const CaptureRect& r = *options.rect;
    if (b.width < r.x + r.width || b.height < r.y + r.height) {
      return base::fail(errors::kInvalidParams, "rect reaches past the view");
    }
    const double y = root.flipped ? b.y + r.y : b.y + b.height - r.y - r.height;
    rect = {b.x + r.x, y, r.width, r.height};
  }
  const SnapshotSizes sizes{options.max_width, rect.width, rect.height,
                            t->window->backing_scale_factor};
  if (options.mode == CaptureMode::native) {
    return native_capture(slot, options, renderer, *t->window, root, rect, sizes);
  }
  web_capture(slot, root, rect, sizes);
  return {};
}

std::int64_t total_order_key(double d) {
  const auto bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

void capture_frame(CaptureOptions options, FastRenderer renderer, CaptureCompletion completion) {
  auto slot = std::make_shared<Slot>();
  slot->completion = std::move(completion);
  ::dispatch::global_queue().after(CAPTURE_LIMIT, [slot] {
    finish(slot, base::fail(errors::kTimeout, "capture took too long"));
  });
  ::dispatch::main_queue().async(
      [slot, options = std::move(options), renderer = std::move(renderer)] {
        if (slot->empty()) {
          return;
        }
        if (auto started = begin(options, renderer, slot); !started) {
          finish(slot, base::fail(started.error()));
        }
      });
}

asio::awaitable<base::Result<Image>> capture(CaptureOptions options) {
  auto [tx, rx] = runtime::oneshot<base::Result<Image>>();
  auto reply = std::make_shared<runtime::OneshotSender<base::Result<Image>>>(std::move(tx));
  capture_frame(std::move(options), nullptr, [reply](base::Result<Snapshot> snap) {
    if (!snap) {
      std::move(*reply).send(base::fail(snap.error()));
      return;
    }
    std::move(*reply).send(encode(*snap->image, *snap));
  });
  auto result = co_await rx.recv();
  if (!result) {
    co_return base::fail(errors::kInternalError, "capture dropped");
  }
  co_return std::move(*result);
}

base::Result<Image> encode(const appkit::Bitmap& bitmap, const Snapshot& snapshot) {
  int w = bitmap.width;
  int h = bitmap.height;
  if (w <= 0 || h <= 0) {
    return base::fail(errors::kInternalError, "empty bitmap");
  }
  const appkit::Bitmap* source = &bitmap;
  appkit::BitmapRef scaled;
  const auto m = snapshot.sizes.max_width;
  if (m && *m < static_cast<std::uint32_t>(w)) {
    const int new_h = std::max(1, static_cast<int>(std::round(static_cast<double>(h) * *m / w)));
    scaled = appkit::scale_bitmap(bitmap, static_cast<int>(*m), new_h);
    if (!scaled) {
      return base::fail(errors::kInternalError, "bitmap not scaled");
    }
    source = scaled.get();
    w = static_cast<int>(*m);
    h = new_h;
  }
  base::Bytes png = png_bytes(*source);
  if (png.size() < 8) {
    return base::fail(errors::kInternalError, "PNG encoding failed");
  }
  return Image{std::move(png),
               snapshot.sizes.logical_width,
               snapshot.sizes.logical_height,
               static_cast<std::uint32_t>(w),
               static_cast<std::uint32_t>(h),
               snapshot.sizes.scale_factor};
}

std::vector<Rect> subtract(const Rect& a, const Rect& b) {
  const Rect i = appkit::intersect(a, b);
  if (!positive(i)) {
    return {a};
  }
  const Rect pieces[] = {
      {a.x, a.y, a.width, i.y - a.y},
      {a.x, i.max_y(), a.width, a.max_y() - i.max_y()},
      {a.x, i.y, i.x - a.x, i.height},
      {i.max_x(), i.y, a.max_x() - i.max_x(), i.height},
  };
  std::vector<Rect> out;
  for (const Rect& p : pieces) {
    if (positive(p)) {
      out.push_back(p);
    }
  }
  return out;
}

std::vector<Rect> cut_out(const std::vector<Rect>& parts, const Rect& cut) {
  std::vector<Rect> out;
  for (const Rect& p : parts) {
    const auto pieces = subtract(p, cut);
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
  return out;
}

std::vector<std::size_t> stable_order(const std::vector<double>& z) {
  std::vector<std::size_t> order(z.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(z[a]) < total_order_key(z[b]);
  });
  return order;
}

}  // namespace quillmere::apple_control
