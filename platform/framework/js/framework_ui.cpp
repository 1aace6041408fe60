#include "platform/framework/js/framework_ui.hpp"

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/queue.hpp"
#include "platform/framework/engine.hpp"
#include "platform/framework/js/internal/values.hpp"
#include "platform/framework/js/js_string.hpp"
#include "platform/framework/main_window/main_window.hpp"
#include "platform/framework/manifest.hpp"

namespace framework::js {
namespace {

using main_window::Kind;
using main_window::MainWindow;
using main_window::ViewSpec;

enum class Op { set_title, add, update, remove };

struct Host {
  FunctionBridge* bridge;
  bool headless;
  std::function<void()> close;
};

struct OpTarget {
  Op op;
  std::shared_ptr<Host> host;
};

// The engine side's record of the views it has asked for, so that calls are checked at once.
struct Node {
  Kind kind;
  std::optional<std::uint32_t> parent;
  std::vector<std::uint32_t> children;
};

struct Registry {
  bool opened = false;
  std::uint32_t next_id = 1;
  std::unordered_map<std::uint32_t, Node> nodes;
};

// The window is the process's, and so are its view ids. Engine thread only.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

const char* op_name(Op op) {
  switch (op) {
    case Op::set_title:
      return "setTitle";
    case Op::add:
      return "add";
    case Op::update:
      return "update";
    case Op::remove:
      return "remove";
  }
  return "";
}

JSValueRef type_error(JSContextRef ctx, const std::string& message) {
  JSValueRef text = make_string_value(ctx, message);
  JSObjectRef ctor = internal::as_object(
      ctx, JSObjectGetProperty(ctx, JSContextGetGlobalObject(ctx), JsString("TypeError"), nullptr));
  return JSObjectCallAsConstructor(ctx, ctor, 1, &text, nullptr);
}

// The first call opens the window, styled from the manifest.
void open_once(const Host& host) {
  Registry& r = registry();
  if (r.opened) {
    return;
  }
  r.opened = true;
  auto style = main_window::window_style(manifest());
  if (!style) {
    std::fprintf(stderr, "framework: the manifest's %s is not usable; default window style\n",
                 style.error().detail.c_str());
    style = main_window::WindowStyle{};
  }
  dispatch::main_queue().async(
      [style = *style, listed = !host.headless, close = host.close]() mutable {
        MainWindow& w = MainWindow::get();
        w.open(style, listed);
        w.set_close_handler([close] { post_to_engine(close); });
      });
}

std::optional<std::uint32_t> view_id(JSContextRef ctx, JSValueRef v) {
  if (!JSValueIsNumber(ctx, v)) {
    return std::nullopt;
  }
  const double n = JSValueToNumber(ctx, v, nullptr);
  if (!(n >= 1 && n <= 4294967295.0) || std::trunc(n) != n) {
    return std::nullopt;
  }
  const auto id = static_cast<std::uint32_t>(n);
  return registry().nodes.contains(id) ? std::optional(id) : std::nullopt;
}

void forget(std::uint32_t id) {
  Registry& r = registry();
  std::vector<std::uint32_t> doomed{id};
  for (std::size_t i = 0; i < doomed.size(); ++i) {
    const auto& children = r.nodes.at(doomed[i]).children;
    doomed.insert(doomed.end(), children.begin(), children.end());
  }
  if (const auto parent = r.nodes.at(id).parent) {
    std::erase(r.nodes.at(*parent).children, id);
  }
  for (const std::uint32_t d : doomed) {
    r.nodes.erase(d);
  }
}

class Call {
 public:
  Call(JSContextRef ctx, const OpTarget& target, size_t argc, const JSValueRef argv[],
       JSValueRef* exception)
      : ctx_(ctx), target_(target), argc_(argc), argv_(argv), exception_(exception) {}

  JSValueRef run() {
    switch (target_.op) {
      case Op::set_title:
        return set_title();
      case Op::add:
        return add();
      case Op::update:
        return update();
      case Op::remove:
        return remove();
    }
    return internal::undefined(ctx_);
  }

 private:
  JSValueRef arg(size_t i) const { return i < argc_ ? argv_[i] : internal::undefined(ctx_); }

  JSValueRef argument_error(const char* name, const std::string& detail) {
    *exception_ = type_error(ctx_, std::string("framework.window.") + op_name(target_.op) + ": `" +
                                       name + "`: " + detail);
    return internal::undefined(ctx_);
  }

  std::optional<ViewSpec> spec(size_t i, std::optional<Kind> existing) {
    JSValueRef thrown = nullptr;
    auto value = to_value(ctx_, arg(i), *target_.host->bridge, &thrown);
    if (thrown != nullptr) {
      *exception_ = thrown;
      return std::nullopt;
    }
    if (!value) {
      argument_error("spec", value.error());
      return std::nullopt;
    }
    auto parsed = main_window::parse_view_spec(*value, existing);
    if (!parsed) {
      argument_error("spec", parsed.error().detail);
      return std::nullopt;
    }
    return std::move(*parsed);
  }

  JSValueRef set_title() {
    if (!JSValueIsString(ctx_, arg(0))) {
      return argument_error("title", "expected a string");
    }
    std::string title = value_to_utf8(ctx_, arg(0), nullptr);
    open_once(*target_.host);
    dispatch::main_queue().async(
        [title = std::move(title)] { MainWindow::get().set_title(title); });
    return internal::undefined(ctx_);
  }

  JSValueRef add() {
    auto s = spec(0, std::nullopt);
    if (!s) {
      return internal::undefined(ctx_);
    }
    Registry& r = registry();
    if (s->parent && !r.nodes.contains(*s->parent)) {
      return argument_error("spec", "`parent`: no such view");
    }
    const std::uint32_t id = r.next_id++;
    r.nodes[id] = Node{*s->kind, s->parent, {}};
    if (s->parent) {
      r.nodes.at(*s->parent).children.push_back(id);
    }
    open_once(*target_.host);
    dispatch::main_queue().async([id, s = std::move(*s)] { MainWindow::get().add(id, s); });
    return JSValueMakeNumber(ctx_, id);
  }

  JSValueRef update() {
    const auto id = view_id(ctx_, arg(0));
    if (!id) {
      return argument_error("id", "no such view");
    }
    auto s = spec(1, registry().nodes.at(*id).kind);
    if (!s) {
      return internal::undefined(ctx_);
    }
    dispatch::main_queue().async(
        [id = *id, s = std::move(*s)] { MainWindow::get().update(id, s); });
    return internal::undefined(ctx_);
  }

  JSValueRef remove() {
    const auto id = view_id(ctx_, arg(0));
    if (!id) {
      return argument_error("id", "no such view");
    }
    forget(*id);
    dispatch::main_queue().async([id = *id] { MainWindow::get().remove(id); });
    return internal::undefined(ctx_);
  }

  JSContextRef ctx_;
  const OpTarget& target_;
  size_t argc_;
  const JSValueRef* argv_;
  JSValueRef* exception_;
};

JSValueRef call_op(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc,
                   const JSValueRef argv[], JSValueRef* exception) {
  const auto* target = static_cast<OpTarget*>(JSObjectGetPrivate(function));
  if (target == nullptr) {
    return internal::undefined(ctx);
  }
  return Call(ctx, *target, argc, argv, exception).run();
}

JSClassRef op_class() {
  static JSClassRef cls = [] {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "Function";
    def.callAsFunction = &call_op;
    def.finalize = [](JSObjectRef o) { delete static_cast<OpTarget*>(JSObjectGetPrivate(o)); };
    return JSClassCreate(&def);
  }();
  return cls;
}

void set(JSContextRef ctx, JSObjectRef object, const char* name, JSValueRef value) {
  JSObjectSetProperty(ctx, object, JsString(name), value,
                      kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete, nullptr);
}

}  // namespace

void install_window_object(JSContextRef ctx, JSObjectRef framework, FunctionBridge& bridge,
                           bool headless, std::function<void()> close) {
  auto host = std::make_shared<Host>(Host{&bridge, headless, std::move(close)});
  JSObjectRef window = JSObjectMake(ctx, nullptr, nullptr);
  JSObjectRef any = JSObjectMakeFunctionWithCallback(ctx, nullptr, nullptr);
  JSValueRef function_prototype = JSObjectGetPrototype(ctx, any);
  for (const Op op : {Op::set_title, Op::add, Op::update, Op::remove}) {
    JSObjectRef f = JSObjectMake(ctx, op_class(), new OpTarget{op, host});
    JSObjectSetPrototype(ctx, f, function_prototype);
    set(ctx, f, "name", make_string_value(ctx, op_name(op)));
    set(ctx, window, op_name(op), f);
  }
  set(ctx, framework, "window", window);
}

}  // namespace framework::js
