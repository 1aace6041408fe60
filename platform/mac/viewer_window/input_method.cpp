/*
 * Runs the composing side of an X input method for one window and reports it to a listener.
 * InputMethod::open connects, insists on the style in which the client itself draws the
 * composition, and registers preedit callbacks with the object as client data. Events then go
 * through filter; while it runs, Xlib may call back into PreeditCallbacks, whose draw, caret and
 * done handlers end in set_composition, where composing_ is replaced and the listener told.
 * Committed text takes the other path, through lookup on a key press that filter let pass.
 */
#include "platform/mac/viewer_window/input_method.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <utility>

#include "platform/base/utf8.hpp"
#include "platform/mac/x11/x11_library.hpp"

namespace mac::viewer_window {
namespace {

// What the input method sends as composition text: wide characters, or the locale's multibyte
// encoding. glibc's wchar_t holds a Unicode scalar value.
std::u32string composition_text(const XIMText* text) {
  std::u32string out;
  // A draw callback without text is a plain deletion, so an empty replacement is the result
  // needed.
  if (text == nullptr) {
    return out;
  }
  if (text->encoding_is_wchar) {
    for (unsigned short i = 0; i < text->length && text->string.wide_char != nullptr; ++i) {
      out += static_cast<char32_t>(text->string.wide_char[i]);
    }
    return out;
  }
  const char* bytes = text->string.multi_byte;
  std::mbstate_t state{};
  wchar_t c = 0;
  for (std::size_t left = bytes != nullptr ? std::strlen(bytes) : 0; left > 0;) {
    const std::size_t n = std::mbrtowc(&c, bytes, left, &state);
    // mbrtowc reports an invalid or cut-off sequence as one of the largest size_t values, which
    // exceed left, so one test covers both. What was decoded before it is kept.
    if (n == 0 || n > left) {
      break;
    }
    out += static_cast<char32_t>(c);
    bytes += n;
    left -= n;
  }
  return out;
}

// Xlib declares one type for every input-method callback; each kind is called with its own
// arguments. A cast through a plain function type says so.
template <class F>
XIMProc as_proc(F* callback) {
  return reinterpret_cast<XIMProc>(reinterpret_cast<void (*)()>(callback));
}

}  // namespace

// Xlib calls these with the InputMethod as client data, inside XFilterEvent or a lookup.
struct PreeditCallbacks {
  static int start(XIC, XPointer, XPointer) {
    return -1;  // no limit on the composition's length
  }
  static void done(XIC, XPointer self, XPointer) {
    reinterpret_cast<InputMethod*>(self)->set_composition({}, 0);
  }
  static void draw(XIC, XPointer self, XIMPreeditDrawCallbackStruct* d) {
    reinterpret_cast<InputMethod*>(self)->draw(d->chg_first, d->chg_length,
                                               composition_text(d->text), d->caret);
  }
  static void caret(XIC, XPointer self, XIMPreeditCaretCallbackStruct* d) {
    auto* im = reinterpret_cast<InputMethod*>(self);
    // Only the caret moves. The text is passed by value, so set_composition receives a copy it can
    // move back into composing_.
    im->set_composition(im->composing_, d->position);
  }
};

std::unique_ptr<InputMethod> InputMethod::open(
    Display* display, unsigned long window,
    std::function<void(const Composition&)> on_composition) {
  // Must come before XOpenIM, which chooses the input method from the locale and these modifiers.
  if (!XSupportsLocale() || XSetLocaleModifiers("") == nullptr) {
    return nullptr;
  }
  std::unique_ptr<InputMethod> self(new InputMethod());
  self->on_composition_ = std::move(on_composition);
  self->im_ = XOpenIM(display, nullptr, nullptr, nullptr);
  if (self->im_ == nullptr) {
    return nullptr;
  }
  XIMStyles* styles = nullptr;
  bool on_the_spot = false;
  if (QM_LAZY_CALL(mac::x11::core, XGetIMValues)(self->im_, XNQueryInputStyle, &styles, nullptr) ==
          nullptr &&
      styles) {
    for (unsigned short i = 0; i < styles->count_styles; ++i) {
      // The whole style has to match: a style with preedit callbacks but another kind of status
      // area does not count.
      on_the_spot |= styles->supported_styles[i] == (XIMPreeditCallbacks | XIMStatusNothing);
    }
    XFree(styles);
  }
  if (!on_the_spot) {
    return nullptr;  // the input view follows the composition, so it must be told of it
  }
  // The callbacks keep this raw address. It stays valid when the unique_ptr is handed to the
  // caller, since the object itself does not move.
  auto client = reinterpret_cast<XPointer>(self.get());
  // The nested list holds pointers to these locals, so they have to live until XCreateIC has
  // returned.
  XIMCallback start{client, as_proc(&PreeditCallbacks::start)};
  XIMCallback done{client, as_proc(&PreeditCallbacks::done)};
  XIMCallback draw{client, as_proc(&PreeditCallbacks::draw)};
  XIMCallback caret{client, as_proc(&PreeditCallbacks::caret)};
  XVaNestedList preedit = QM_LAZY_CALL(mac::x11::core, XVaCreateNestedList)(
      0, XNPreeditStartCallback, &start, XNPreeditDoneCallback, &done, XNPreeditDrawCallback, &draw,
      XNPreeditCaretCallback, &caret, nullptr);
  self->ic_ = QM_LAZY_CALL(mac::x11::core, XCreateIC)(
      self->im_, XNInputStyle, XIMPreeditCallbacks | XIMStatusNothing, XNClientWindow, window,
      XNFocusWindow, window, XNPreeditAttributes, preedit, nullptr);
  XFree(preedit);
  if (self->ic_ == nullptr) {
    return nullptr;
  }
  // The caller must select these events on the window as well, or the input method misses some it
  // depends on.
  QM_LAZY_CALL(mac::x11::core, XGetICValues)
  (self->ic_, XNFilterEvents, &self->event_mask_, nullptr);
  return self;
}

// Also cleans up after an open that gave up half way, when either handle may be null. The context
// goes before the connection it was created from.
InputMethod::~InputMethod() {
  if (ic_ != nullptr) {
    XDestroyIC(ic_);
  }
  if (im_ != nullptr) {
    XCloseIM(im_);
  }
}

// Window 0 makes Xlib use the window named in the event. The composition listener can run before
// this returns.
bool InputMethod::filter(XEvent& event) {
  return XFilterEvent(&event, 0) != 0;
}

// Meant for presses only, as Xutf8LookupString is undefined for releases. The key symbol it finds
// is ignored.
std::string InputMethod::lookup(XEvent& key_press) {
  std::string text(64, '\0');
  KeySym sym = NoSymbol;
  int status = 0;
  int n = Xutf8LookupString(ic_, &key_press.xkey, text.data(), static_cast<int>(text.size()), &sym,
                            &status);
  // On overflow n is the size needed: 30 committed characters of three bytes each give 90, so the
  // buffer grows from 64 to 90 and the same event is looked up again.
  if (status == XBufferOverflow) {
    text.resize(static_cast<std::size_t>(n));
    n = Xutf8LookupString(ic_, &key_press.xkey, text.data(), static_cast<int>(text.size()), &sym,
                          &status);
  }
  // With any other status the buffer holds no text, and the result is empty.
  const bool has_text = status == XLookupChars || status == XLookupBoth;
  text.resize(has_text ? static_cast<std::size_t>(std::max(n, 0)) : 0);
  return text;
}

// ic_ is never null here, because open hands out an object only once its context exists.
void InputMethod::focus(bool focused) {
  if (focused) {
    XSetICFocus(ic_);
  } else {
    XUnsetICFocus(ic_);
  }
}

void InputMethod::reset() {
  // The server answers with what it was composing, which is dropped, not committed.
  char* dropped = Xutf8ResetIC(ic_);
  if (dropped != nullptr) {
    XFree(dropped);
  }
  // Tells the listener too, so the text it displays disappears without waiting for a done
  // callback.
  set_composition({}, 0);
}

// Replaces length characters from first on. With "abcd" composing, first 1, length 2 and
// replacement "X" give "aXd". Positions outside the text are clamped: first 9 becomes 4, leaving
// nothing to remove, so the replacement is appended.
void InputMethod::draw(int first, int length, const std::u32string& replacement, int caret) {
  std::u32string text = composing_;
  const auto at = static_cast<std::size_t>(std::clamp(first, 0, static_cast<int>(text.size())));
  const auto count = std::min(static_cast<std::size_t>(std::max(length, 0)), text.size() - at);
  text.replace(at, count, replacement);
  set_composition(std::move(text), caret);
}

// Stores the text before the listener runs and notifies it on every call, even when nothing
// changed.
void InputMethod::set_composition(std::u32string text, int caret) {
  composing_ = std::move(text);
  Composition c;
  for (char32_t ch : composing_) {
    base::append_utf8(c.text, ch);
  }
  // The caret counts characters, not UTF-8 bytes: after two three-byte characters it is 2, and a
  // caret of 5 is cut to 2.
  c.caret = static_cast<unsigned>(std::clamp(caret, 0, static_cast<int>(composing_.size())));
  if (on_composition_) {
    on_composition_(c);
  }
}

}  // namespace mac::viewer_window
