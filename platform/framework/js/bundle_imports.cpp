#include "platform/framework/js/bundle_imports.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "platform/framework/js/errors.hpp"

namespace framework::js {
namespace {

bool is_ident_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
         u == '$' || u >= 0x80;
}

struct Statement {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string replacement;
};

class HeadParser {
 public:
  HeadParser(std::string_view src, std::string_view import_fn,
             const std::function<bool(std::string_view)>& known)
      : src_(src), import_fn_(import_fn), known_(known) {}

  base::Result<std::vector<Statement>> parse() {
    std::vector<Statement> out;
    skip_hashbang();
    while (true) {
      if (!skip_blank()) {
        return fail(errors::kBadImport, "unterminated comment");
      }
      const std::size_t begin = pos_;
      if (!at_import_keyword()) {
        return out;
      }
      pos_ += 6;
      auto replacement = statement();
      if (!replacement) {
        return tl::unexpected(replacement.error());
      }
      out.push_back({begin, pos_, std::move(*replacement)});
    }
  }

 private:
  void skip_hashbang() {
    if (src_.substr(0, 2) == "#!") {
      while (pos_ < src_.size() && src_[pos_] != '\n') {
        ++pos_;
      }
      hashbang_end_ = pos_;
    }
  }

  // Skips white space and comments; false on an unterminated block comment.
  bool skip_blank() {
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (src_.substr(pos_, 3) == "\xEF\xBB\xBF") {
        pos_ += 3;  // byte order mark
      } else if (src_.substr(pos_, 2) == "//") {
        while (pos_ < src_.size() && src_[pos_] != '\n') {
          ++pos_;
        }
      } else if (src_.substr(pos_, 2) == "/*") {
        const std::size_t close = src_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) {
          return false;
        }
        pos_ = close + 2;
      } else {
        return true;
      }
    }
    return true;
  }

  // `import` as a statement, not `import(...)`, `import.meta` or a longer identifier.
  bool at_import_keyword() {
    if (src_.substr(pos_, 6) != "import") {
      return false;
    }
    if (pos_ + 6 < src_.size() && is_ident_char(src_[pos_ + 6])) {
      return false;
    }
    std::size_t p = pos_ + 6;
    while (p < src_.size() &&
           (src_[p] == ' ' || src_[p] == '\t' || src_[p] == '\n' || src_[p] == '\r')) {
      ++p;
    }
    return p >= src_.size() || (src_[p] != '(' && src_[p] != '.');
  }

  base::Result<std::string> statement() {
    if (!skip_blank()) {
      return fail(errors::kBadImport, "unterminated comment");
    }
    if (peek() == '"' || peek() == '\'') {
      return finish_module({}, std::nullopt);
    }
    if (peek() == '*') {
      ++pos_;
      if (!keyword("as")) {
        return fail(errors::kBadImport, "expected `as` after `import *`");
      }
      std::string local = identifier();
      if (local.empty()) {
        return fail(errors::kBadImport, "expected a name after `import * as`");
      }
      if (!keyword("from")) {
        return fail(errors::kBadImport, "expected `from`");
      }
      return finish_module({}, std::move(local));
    }
    if (peek() == '{') {
      ++pos_;
      auto names = name_list();
      if (!names) {
        return tl::unexpected(names.error());
      }
      if (!keyword("from")) {
        return fail(errors::kBadImport, "expected `from` after the imported names");
      }
      return finish_module(std::move(*names), std::nullopt);
    }
    if (!identifier().empty()) {
      return fail(errors::kBadImport,
                  "native modules have no default export; import classes by name, as in "
                  "`import { PushNative } from \"quillmere-native\"`");
    }
    return fail(errors::kBadImport, "malformed import statement");
  }

  using Names = std::vector<std::pair<std::string, std::string>>;

  base::Result<Names> name_list() {
    Names names;
    while (true) {
      if (!skip_blank()) {
        return fail(errors::kBadImport, "unterminated comment");
      }
      if (peek() == '}') {
        ++pos_;
        return names;
      }
      std::string imported = identifier();
      if (imported.empty()) {
        return fail(errors::kBadImport, "expected a class name in the import list");
      }
      std::string local = imported;
      if (keyword("as")) {
        local = identifier();
        if (local.empty()) {
          return fail(errors::kBadImport, "expected a name after `as`");
        }
      }
      names.emplace_back(std::move(imported), std::move(local));
      if (!skip_blank()) {
        return fail(errors::kBadImport, "unterminated comment");
      }
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != '}') {
        return fail(errors::kBadImport, "expected `,` or `}` in the import list");
      }
    }
  }

  base::Result<std::string> finish_module(Names names, std::optional<std::string> ns) {
    auto module = string_literal();
    if (!module) {
      return tl::unexpected(module.error());
    }
    if (!known_(*module)) {
      return fail(errors::kUnknownModule, "cannot import from \"" + *module +
                                              "\": only the native class sets can be imported");
    }
    if (!skip_blank()) {
      return fail(errors::kBadImport, "unterminated comment");
    }
    if (peek() == ';') {
      ++pos_;
    }
    const std::string call = std::string(import_fn_) + "(\"" + *module + "\", ";
    if (ns) {
      return "const " + *ns + " = " + call + "null);";
    }
    if (names.empty()) {
      return call + "[]);";
    }
    std::string pattern;
    std::string list;
    for (const auto& [imported, local] : names) {
      pattern += (pattern.empty() ? "" : ", ") + imported + ": " + local;
      list += (list.empty() ? "\"" : ", \"") + imported + "\"";
    }
    return "const { " + pattern + " } = " + call + "[" + list + "]);";
  }

  base::Result<std::string> string_literal() {
    if (!skip_blank()) {
      return fail(errors::kBadImport, "unterminated comment");
    }
    const char quote = peek();
    if (quote != '"' && quote != '\'') {
      return fail(errors::kBadImport, "expected the module name as a string");
    }
    const std::size_t start = ++pos_;
    while (pos_ < src_.size() && src_[pos_] != quote) {
      if (src_[pos_] == '\\' || src_[pos_] == '\n') {
        return fail(errors::kBadImport, "the module name must be a plain string without escapes");
      }
      ++pos_;
    }
    if (pos_ >= src_.size()) {
      return fail(errors::kBadImport, "unterminated module name");
    }
    return std::string(src_.substr(start, pos_++ - start));
  }

  bool keyword(std::string_view word) {
    const std::size_t saved = pos_;
    if (skip_blank() && src_.substr(pos_, word.size()) == word &&
        (pos_ + word.size() >= src_.size() || !is_ident_char(src_[pos_ + word.size()]))) {
      pos_ += word.size();
      return true;
    }
    pos_ = saved;
    return false;
  }

  std::string identifier() {
    if (!skip_blank()) {
      return {};
    }
    const std::size_t start = pos_;
    if (pos_ < src_.size() && src_[pos_] >= '0' && src_[pos_] <= '9') {
      return {};
    }
    while (pos_ < src_.size() && is_ident_char(src_[pos_])) {
      ++pos_;
    }
    return std::string(src_.substr(start, pos_ - start));
  }

  char peek() const { return pos_ < src_.size() ? src_[pos_] : '\0'; }

  tl::unexpected<base::Error> fail(base::ErrorCode code, std::string what) const {
    std::size_t line = 1;
    for (std::size_t i = 0; i < pos_ && i < src_.size(); ++i) {
      line += src_[i] == '\n' ? 1 : 0;
    }
    return tl::unexpected(base::Error{code, "line " + std::to_string(line) + ": " + what});
  }

 public:
  std::size_t hashbang_end_ = 0;

 private:
  std::string_view src_;
  std::string_view import_fn_;
  const std::function<bool(std::string_view)>& known_;
  std::size_t pos_ = 0;
};

}  // namespace

base::Result<std::string> rewrite_imports(
    std::string_view source, std::string_view import_function,
    const std::function<bool(std::string_view)>& is_known_module) {
  HeadParser parser(source, import_function, is_known_module);
  auto statements = parser.parse();
  if (!statements) {
    return tl::unexpected(statements.error());
  }
  std::string out;
  out.reserve(source.size() + 64 * statements->size());
  // A hashbang line is for the shell, not the engine.
  std::size_t copied = parser.hashbang_end_;
  for (const Statement& s : *statements) {
    out.append(source.substr(copied, s.begin - copied));
    out.append(s.replacement);
    for (std::size_t i = s.begin; i < s.end; ++i) {
      if (source[i] == '\n') {
        out.push_back('\n');
      }
    }
    copied = s.end;
  }
  out.append(source.substr(copied));
  return out;
}

}  // namespace framework::js
