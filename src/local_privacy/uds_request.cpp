#include "src/local_privacy/uds_request.hpp"

#include <algorithm>

#include "platform/base/ascii.hpp"
#include "platform/base/json.hpp"
#include "src/local_privacy/errors.hpp"

namespace quillmere::local_privacy {
namespace {

using base::Json;

constexpr std::int64_t kMaxTimeoutMs = 120000;
constexpr const char* kAllowedHeaders[] = {"accept", "content-type", "authorization",
                                           "last-event-id", "x-slate-inbox"};

base::Error invalid(std::string detail) {
  return base::Error{errors::kInvalidRequest, std::move(detail)};
}

bool is_path_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '_' || c == '-';
}

bool valid_path(const std::string& path) {
  if (path.size() < 5 || path.compare(0, 5, "/api/") != 0) {
    return false;
  }
  for (char c : path) {
    if (!is_path_byte(c)) {
      return false;
    }
  }
  return true;
}

// No C0 control, DEL or C1 control may reach a header line: it could split the request.
bool valid_header_value(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7f) {
      return false;
    }
    if (c == 0xc2 && i + 1 < value.size()) {
      auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        return false;
      }
    }
  }
  return true;
}

const Json* member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

base::Result<std::string> query_suffix(const Json& req) {
  const Json* query = member(req, "query");
  if (query == nullptr || query->is_null()) {
    return std::string();
  }
  if (!query->is_object()) {
    return tl::unexpected(invalid("query is not an object"));
  }
  std::string out;
  for (const auto& [key, value] : query->items()) {  // byte-ordered keys
    std::string text;
    if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_number() || value.is_boolean()) {
      text = base::dump_compact(value);
    } else {
      return tl::unexpected(invalid("query value"));
    }
    out += (out.empty() ? "?" : "&") + percent_encode(key) + "=" + percent_encode(text);
  }
  return out;
}

using HeaderSet = std::map<std::string, std::string>;

base::Result<HeaderSet> request_headers(const Json& req, bool stream) {
  HeaderSet set;
  if (stream) {
    const Json* token = member(req, "bearerToken");
    if (token == nullptr || !token->is_string()) {
      return tl::unexpected(invalid("bearerToken"));
    }
    set["Authorization"] = "Bearer " + token->get<std::string>();
    set["Accept"] = "text/event-stream";
    if (const Json* last = member(req, "lastEventId"); last && last->is_string()) {
      set["Last-Event-ID"] = last->get<std::string>();
    }
    return set;
  }
  const Json* headers = member(req, "headers");
  if (headers == nullptr) {
    return set;
  }
  if (!headers->is_object()) {
    return tl::unexpected(invalid("headers is not an object"));
  }
  for (const auto& [name, value] : headers->items()) {
    const std::string lower = base::ascii_lower(name);
    bool allowed = false;
    for (const char* a : kAllowedHeaders) {
      allowed = allowed || lower == a;
    }
    if (!allowed) {
      continue;
    }
    if (!value.is_string()) {
      return tl::unexpected(invalid("header value is not a string"));
    }
    set[name] = value.get<std::string>();
  }
  return set;
}

std::chrono::milliseconds timeout_of(const Json& req) {
  const Json* t = member(req, "timeoutMs");
  if (t == nullptr) {
    return std::chrono::milliseconds(15000);
  }
  if (t->is_number_unsigned()) {
    auto v = t->get<std::uint64_t>();
    return std::chrono::milliseconds(
        std::clamp<std::uint64_t>(v, 1, static_cast<std::uint64_t>(kMaxTimeoutMs)));
  }
  if (t->is_number_integer() && t->get<std::int64_t>() >= 0) {
    return std::chrono::milliseconds(
        std::clamp<std::int64_t>(t->get<std::int64_t>(), 1, kMaxTimeoutMs));
  }
  return std::chrono::milliseconds(15000);
}

std::string body_text(const Json& req) {
  const Json* body = member(req, "body");
  if (body == nullptr || body->is_null()) {
    return {};
  }
  return body->is_string() ? body->get<std::string>() : base::dump_compact(*body);
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

base::Result<PreparedRequest> prepare_request(const Json& req, bool stream) {
  if (!req.is_object()) {
    return tl::unexpected(invalid("request is not an object"));
  }
  PreparedRequest out;
  const Json* socket = member(req, "socketPath");
  if (socket == nullptr || !socket->is_string() || socket->get_ref<const std::string&>().empty() ||
      socket->get_ref<const std::string&>().front() != '/') {
    return tl::unexpected(invalid("socketPath"));
  }
  out.socket_path = socket->get<std::string>();
  std::string method = "GET";
  if (!stream) {
    const Json* m = member(req, "method");
    if (m == nullptr || !m->is_string()) {
      return tl::unexpected(invalid("method"));
    }
    method = m->get<std::string>();
    if (method != "GET" && method != "POST" && method != "PATCH" && method != "DELETE") {
      return tl::unexpected(invalid("method"));
    }
  }
  const Json* path = member(req, "path");
  if (path == nullptr || !path->is_string() || !valid_path(path->get<std::string>())) {
    return tl::unexpected(invalid("path"));
  }
  auto query = query_suffix(req);
  if (!query) {
    return tl::unexpected(query.error());
  }
  auto headers = request_headers(req, stream);
  if (!headers) {
    return tl::unexpected(headers.error());
  }
  out.body = body_text(req);
  out.head =
      method + " " + path->get<std::string>() + *query + " HTTP/1.1\r\n" +
      "Host: localhost\r\nConnection: close\r\nContent-Length: " + std::to_string(out.body.size()) +
      "\r\n";
  for (const auto& [name, value] : *headers) {
    if (!valid_header_value(value)) {
      return tl::unexpected(invalid("header value holds a control character"));
    }
    out.head += name + ": " + value + "\r\n";
  }
  out.timeout = timeout_of(req);
  return out;
}

}  // namespace quillmere::local_privacy
