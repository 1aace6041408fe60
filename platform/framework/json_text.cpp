/*
 * Converts between the JavaScript engine's JSON text and the program's own values. Reading is a
 * recursive descent over the text with a single cursor, which each step moves past what it
 * accepted; the text counts as read only if the cursor ends exactly at its end. Writing walks a
 * base::Json or a Value recursively and appends to one output string, with the same list and
 * string helpers for both. A failure at any depth travels up as false, and the output is not
 * rolled back.
 */
#include "platform/framework/json_text.hpp"

#include <charconv>
#include <cmath>

#include "platform/base/utf8.hpp"

namespace framework {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// A reader for the texts of the engine's JSON.stringify: no white space, strings as UTF-8 with
// \u escapes for control characters and lone surrogates.
class Reader {
 public:
  // Keeps a view of the text, not a copy, so the text must outlive the reader.
  Reader(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

  // The position check refuses leftovers: "true}" stops at 4 of 5 characters and fails.
  bool read(base::Json& out) { return value(out, 0) && pos_ == text_.size(); }

 private:
  // Chooses the form by the first character. `depth` is the number of containers around this
  // value, and the limit also bounds the recursion: with max_depth 1, [1] is read but [[1]] is
  // refused, and with 0 only plain values pass.
  bool value(base::Json& out, int depth) {
    if (pos_ >= text_.size()) {
      return false;
    }
    switch (text_[pos_]) {
      case '{':
        return depth < max_depth_ && object(out, depth + 1);
      case '[':
        return depth < max_depth_ && array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) {
          return false;
        }
        out = std::move(s);
        return true;
      }
      case 't':
        return word("true", out, true);
      case 'f':
        return word("false", out, false);
      case 'n':
        return word("null", out, nullptr);
      default:
        return number(out);
    }
  }

  template <class T>
  bool word(std::string_view w, base::Json& out, T v) {
    // substr stops at the end of the text, so a cut-off word such as "tru" compares unequal
    // instead of reading past the end.
    if (text_.substr(pos_, w.size()) != w) {
      return false;
    }
    pos_ += w.size();
    out = v;
    return true;
  }

  bool object(base::Json& out, int depth) {
    out = base::Json::object();
    ++pos_;
    // The empty object is settled first because the loop below insists on a key. For the same
    // reason a comma before the closing brace fails.
    if (take('}')) {
      return true;
    }
    auto& members = out.get_ref<base::Json::object_t&>();
    do {
      std::string key;
      if (!string(key) || !take(':')) {
        return false;
      }
      base::Json item;
      if (!value(item, depth)) {
        return false;
      }
      // When a key occurs twice the last value wins, as in JSON.parse.
      members.insert_or_assign(std::move(key), std::move(item));
    } while (take(','));
    return take('}');
  }

  bool array(base::Json& out, int depth) {
    out = base::Json::array();
    ++pos_;
    if (take(']')) {
      return true;
    }
    auto& items = out.get_ref<base::Json::array_t&>();
    do {
      // The element is created first and parsed in place, which saves a move. Nested calls write
      // only into that element, so the reference to it stays valid.
      items.emplace_back();
      if (!value(items.back(), depth)) {
        return false;
      }
    } while (take(','));
    return take(']');
  }

  bool number(base::Json& out) {
    const char* begin = text_.data() + pos_;
    double v = 0;
    // from_chars ignores the locale and stops at the first character that is not part of the
    // number, such as a comma. A magnitude outside the range of double, such as 1e999, is an error
    // and fails the read.
    const auto [end, error] = std::from_chars(begin, text_.data() + text_.size(), v);
    if (error != std::errc() || end == begin) {
      return false;
    }
    pos_ += static_cast<std::size_t>(end - begin);
    out = json_number(v);
    return true;
  }

  // Appends to `out` without clearing it, so callers pass an empty string. Plain runs and decoded
  // escapes are added in turn until the closing quote.
  bool string(std::string& out) {
    if (!take('"')) {
      return false;
    }
    while (pos_ < text_.size()) {
      // Plain runs are copied whole.
      std::size_t run = pos_;
      while (run < text_.size() && text_[run] != '"' && text_[run] != '\\') {
        ++run;
      }
      if (run == text_.size()) {
        return false;
      }
      out.append(text_.substr(pos_, run - pos_));
      // Steps over the quote or backslash that ended the run, so escape() starts at the character
      // after the backslash.
      pos_ = run + 1;
      if (text_[run] == '"') {
        return true;
      }
      if (!escape(out)) {
        return false;
      }
    }
    return false;
  }

  bool escape(std::string& out) {
    if (pos_ >= text_.size()) {
      return false;
    }
    const char c = text_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        return unicode_escape(out);
      default:
        return false;
    }
  }

  bool unicode_escape(std::string& out) {
    char32_t unit = 0;
    if (!hex4(unit)) {
      return false;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
      const std::size_t mark = pos_;
      pos_ += 2;
      char32_t low = 0;
      if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
        base::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
      pos_ = mark;  // the next escape stands on its own
    }
    // A surrogate left alone has no UTF-8 form.
    base::append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
    return true;
  }

  // Adds digits to whatever `out` holds, so it must start at 0; 00e9 gives 14 * 16 + 9 = 233. On a
  // bad digit the cursor has already moved, which is why unicode_escape restores it.
  bool hex4(char32_t& out) {
    if (pos_ + 4 > text_.size()) {
      return false;
    }
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) {
        return false;
      }
      out = out * 16 + static_cast<char32_t>(digit);
    }
    return true;
  }

  // Moves on only if `c` comes next; otherwise the cursor stays, so callers can use it to test for
  // optional characters.
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::string_view text_;
  int max_depth_;
  std::size_t pos_ = 0;
};

// Printable ASCII without quotes or backslashes, the common case: no check, no escapes.
bool is_plain(std::string_view text) {
  for (const char ch : text) {
    // char may be signed, in which case bytes from 0x80 up would compare as negative without this
    // cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      return false;
    }
  }
  return true;
}

void write_string(std::string_view text, std::string& out) {
  if (is_plain(text)) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  // Declared outside the branch because `text` may go on pointing into it until the end of the
  // function.
  std::string repaired;
  if (!base::is_valid_utf8(text)) {
    repaired = base::replace_invalid_utf8(text);
    text = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the run not yet copied. Unescaped bytes are appended in one piece when an escape or
  // the end is reached: for a"b that is a, then the escaped quote, then b after the loop.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      continue;
    }
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(plain));
  out.push_back('"');
}

bool write_number(double v, std::string& out) {
  if (!std::isfinite(v)) {
    return false;
  }
  if (v == 0 && std::signbit(v)) {
    out.append("-0");  // JSON.parse keeps the sign
    return true;
  }
  // Without a precision to_chars writes the shortest text that reads back as the same double. That
  // takes at most 24 characters, so the call cannot run out of room.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, result.ptr);
  return true;
}

template <class Integer>
void write_integer(Integer v, std::string& out) {
  // The longest 64-bit values, signed or unsigned, take 20 characters.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, result.ptr);
}

// Writes the brackets and commas and leaves each item to `write_item`. An empty list gives just
// the two brackets; the first item that fails ends the writing at once, without the closing one.
template <class Items, class Write>
bool write_list(const Items& items, char open, char close, std::string& out, Write write_item) {
  out.push_back(open);
  bool first = true;
  for (const auto& item : items) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    if (!write_item(item)) {
      return false;
    }
  }
  out.push_back(close);
  return true;
}

// Works for every member list whose items have `first` and `second`; the type of `second` selects
// the write_engine_json overload to recurse into.
template <class Members>
bool write_members(const Members& members, std::string& out) {
  return write_list(members, '{', '}', out, [&out](const auto& member) {
    write_string(member.first, out);
    out.push_back(':');
    return write_engine_json(member.second, out);
  });
}

}  // namespace

bool read_engine_json(std::string_view text, int max_depth, base::Json& out) {
  return Reader(text, max_depth).read(out);
}

bool write_engine_json(const base::Json& value, std::string& out) {
  switch (value.type()) {
    case base::Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return true;
    // Integers are written with all their digits. Past 2^53 the engine rounds them on reading, so
    // 9007199254740993 arrives as 9007199254740992.
    case base::Json::value_t::number_integer:
      write_integer(value.get<std::int64_t>(), out);
      return true;
    case base::Json::value_t::number_unsigned:
      write_integer(value.get<std::uint64_t>(), out);
      return true;
    case base::Json::value_t::number_float:
      return write_number(value.get<double>(), out);
    case base::Json::value_t::string:
      write_string(value.get_ref<const std::string&>(), out);
      return true;
    case base::Json::value_t::array:
      return write_list(value.get_ref<const base::Json::array_t&>(), '[', ']', out,
                        [&out](const base::Json& item) { return write_engine_json(item, out); });
    case base::Json::value_t::object:
      return write_members(value.get_ref<const base::Json::object_t&>(), out);
    default:
      out.append("null");  // null, and the binary kinds, which JavaScript receives as null
      return true;
  }
}

bool write_engine_json(const Value& value, std::string& out) {
  if (value.is_null()) {
    out.append("null");
    return true;
  }
  if (value.is_bool()) {
    out.append(value.as_bool() ? "true" : "false");
    return true;
  }
  if (value.is_number()) {
    return write_number(value.as_number(), out);
  }
  if (value.is_string()) {
    write_string(value.as_string(), out);
    return true;
  }
  if (value.is_array()) {
    return write_list(value.as_array(), '[', ']', out,
                      [&out](const Value& item) { return write_engine_json(item, out); });
  }
  if (value.is_object()) {
    return write_members(value.as_object(), out);
  }
  if (value.is_ordered_object()) {
    return write_members(value.as_ordered_object().members, out);
  }
  // One such value anywhere inside makes the whole write fail, whereas JSON.stringify would leave
  // the member out.
  return false;  // undefined and functions
}

}  // namespace framework
