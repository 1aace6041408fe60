#include "src/local_privacy/uds_http.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/base64.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/utf8.hpp"
#include "src/events.hpp"
#include "src/local_privacy/http_response.hpp"
#include "src/local_privacy/internal/fd.hpp"
#include "src/local_privacy/sse.hpp"

namespace quillmere::local_privacy {
namespace {

using base::Json;
using internal::Fd;

constexpr std::int64_t kMaxTimeoutMs = 120000;
constexpr const char* kAllowedHeaders[] = {"accept", "content-type", "authorization",
                                           "last-event-id", "x-slate-inbox"};

base::Error invalid(std::string detail) {
  return base::Error{"invalid_request", std::move(detail)};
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
    std::string lower = name;
    for (auto& c : lower) {
      c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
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

namespace {

// Guards one stream's cancel flag and the second handle of its socket.
struct Subscription {
  std::mutex mutex;
  bool cancelled = false;  // guarded by mutex
  Fd socket;               // guarded by mutex; a dup of the stream's socket, for close
};

std::mutex& streams_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

// Guarded by streams_mutex(), which is taken before any subscription's own mutex.
std::map<std::string, std::shared_ptr<Subscription>>& streams() {
  static auto* table = new std::map<std::string, std::shared_ptr<Subscription>>();
  return *table;
}

base::Error io_error(const char* what) {
  int e = errno;
  bool timed_out = e == EAGAIN || e == EWOULDBLOCK;
  return base::Error{timed_out ? "timeout" : "io_error",
                     std::string(what) + ": " + std::strerror(e)};
}

base::Status send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return tl::unexpected(io_error("send"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

ReadFn socket_source(int fd) {
  return [fd](char* out, std::size_t n) -> base::Result<std::size_t> {
    for (;;) {
      ssize_t got = ::recv(fd, out, n, 0);
      if (got >= 0) {
        return static_cast<std::size_t>(got);
      }
      if (errno != EINTR) {
        return tl::unexpected(io_error("recv"));
      }
    }
  };
}

// Connects, stores a second handle in `sub` (refusing when it is already cancelled), applies
// the per-read and per-write timeouts and sends the request.
base::Result<Fd> connect_and_send(const PreparedRequest& prepared, Subscription* sub) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (prepared.socket_path.size() >= sizeof addr.sun_path) {
    return base::fail("io_error", "socket path too long");
  }
  std::memcpy(addr.sun_path, prepared.socket_path.data(), prepared.socket_path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return tl::unexpected(io_error("connect"));
  }
  if (sub != nullptr) {
    std::lock_guard lock(sub->mutex);
    if (sub->cancelled) {
      return base::fail("cancelled");
    }
    sub->socket.reset(::dup(fd.get()));
  }
  auto ms = prepared.timeout.count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  for (std::string_view part : {std::string_view(prepared.head), std::string_view("\r\n"),
                                std::string_view(prepared.body)}) {
    if (auto sent = send_all(fd.get(), part); !sent) {
      return tl::unexpected(sent.error());
    }
  }
  return fd;
}

bool wants_base64(const ResponseHead& head, const std::string& path, const std::string& type) {
  if (head.headers.count("content-disposition") != 0) {
    return true;
  }
  if (head.status < 300 && path.find("/attachments/") != std::string::npos) {
    return true;
  }
  bool text =
      type.empty() || type.find("json") != std::string::npos || type.compare(0, 5, "text/") == 0;
  return !text;
}

// A response whose head has been read; the body reads on from the same connection. The reader
// sits on the heap so the body's pointer to it survives moves.
struct OpenResponse {
  Fd fd;
  std::unique_ptr<BufferedReader> in;
  ResponseHead head;
  Body body;
};

base::Result<OpenResponse> open_response(const Json& req, Subscription* sub) {
  auto prepared = prepare_request(req, sub != nullptr);
  if (!prepared) {
    return tl::unexpected(prepared.error());
  }
  auto fd = connect_and_send(*prepared, sub);
  if (!fd) {
    return tl::unexpected(fd.error());
  }
  auto in = std::make_unique<BufferedReader>(socket_source(fd->get()));
  auto head = read_head(*in);
  if (!head) {
    return tl::unexpected(head.error());
  }
  auto body = Body::open(*head, *in);
  if (!body) {
    return tl::unexpected(body.error());
  }
  return OpenResponse{std::move(*fd), std::move(in), std::move(*head), std::move(*body)};
}

}  // namespace

base::Result<Json> request(const Json& req) {
  auto response = open_response(req, nullptr);
  if (!response) {
    return tl::unexpected(response.error());
  }
  auto bytes = read_body(response->body, kResponseBodyLimit);
  if (!bytes) {
    return tl::unexpected(bytes.error());
  }
  const ResponseHead* head = &response->head;
  auto type_it = head->headers.find("content-type");
  std::string type = type_it == head->headers.end() ? "" : type_it->second;
  bool base64 = wants_base64(*head, req["path"].get<std::string>(), type);
  if (!base64 && !base::is_valid_utf8(*bytes)) {
    return base::fail("bad_response", "text body is not UTF-8");
  }
  Json headers = Json::object();
  for (const auto& [name, value] : head->headers) {
    headers[name] = value;
  }
  return Json{{"status", head->status},
              {"headers", std::move(headers)},
              {"body", base64 ? base::base64_encode(base::as_bytes(*bytes)) : *bytes},
              {"isBase64", base64},
              {"contentType", type}};
}

namespace {

void send_event(Json event) {
  Events::try_send(EVENTS, std::move(event));
}

// Reads the event lines of a 200 response until end of file, cancellation or a failure.
base::Status read_events(const std::string& id, Body& body, Subscription& sub) {
  BufferedReader lines([&body](char* out, std::size_t n) { return body.read(out, n); });
  SseParser parser;
  for (;;) {
    auto line = lines.read_until_lf(kSseLineLimit);
    if (!line) {
      return tl::unexpected(line.error());
    }
    if (line->empty()) {
      return {};
    }
    if (line->back() != '\n') {
      return base::fail("bad_response", "event line without a line feed");
    }
    {
      std::lock_guard lock(sub.mutex);
      if (sub.cancelled) {
        return {};
      }
    }
    while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) {
      line->pop_back();
    }
    SseEvent event;
    auto dispatched = parser.line(*line, event);
    if (!dispatched) {
      return tl::unexpected(dispatched.error());
    }
    if (*dispatched) {
      send_event(Json{{"kind", "sseEvent"},
                      {"streamId", id},
                      {"id", std::move(event.id)},
                      {"event", std::move(event.event)},
                      {"data", std::move(event.data)}});
    }
  }
}

base::Status run_stream(const std::string& id, const Json& req, Subscription& sub) {
  auto response = open_response(req, &sub);
  if (!response) {
    return tl::unexpected(response.error());
  }
  const ResponseHead* head = &response->head;
  Body* body = &response->body;
  if (head->status != 200) {
    std::string text;
    char buffer[kReadBufferSize];
    while (text.size() < kErrorBodyLimit) {
      auto n = body->read(buffer, std::min(sizeof buffer, kErrorBodyLimit - text.size()));
      if (!n || *n == 0) {
        break;  // read errors only shorten the body shown
      }
      text.append(buffer, *n);
    }
    send_event(Json{{"kind", "sseError"},
                    {"streamId", id},
                    {"status", head->status},
                    {"body", base::replace_invalid_utf8(text)}});
    return {};
  }
  send_event(Json{{"kind", "sseOpen"}, {"streamId", id}});
  return read_events(id, *body, sub);
}

void stream_thread(std::string id, Json req, std::shared_ptr<Subscription> sub) {
  bool failed = !run_stream(id, req, *sub);
  std::lock_guard streams_lock(streams_mutex());
  auto it = streams().find(id);
  if (it != streams().end() && it->second == sub) {
    streams().erase(it);
  }
  bool cancelled;
  {
    std::lock_guard lock(sub->mutex);
    cancelled = sub->cancelled;
    sub->socket.reset();
  }
  const char* reason = cancelled ? "cancelled" : failed ? "disconnected" : "eof";
  send_event(Json{{"kind", "sseClosed"}, {"streamId", id}, {"reason", reason}});
}

}  // namespace

base::Status subscribe(const Json& req) {
  const Json* id = req.is_object() ? member(req, "streamId") : nullptr;
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return base::fail("invalid_stream");
  }
  auto sub = std::make_shared<Subscription>();
  std::string name = id->get<std::string>();
  std::lock_guard lock(streams_mutex());
  if (!streams().emplace(name, sub).second) {
    return base::fail("duplicate_stream");
  }
  try {
    std::thread(stream_thread, name, req, sub).detach();
  } catch (const std::system_error&) {
    streams().erase(name);
    return base::fail("helper_unavailable", "cannot start the stream thread");
  }
  return {};
}

void close_streams(const std::optional<std::string>& stream_id) {
  std::lock_guard lock(streams_mutex());
  for (auto it = streams().begin(); it != streams().end();) {
    if (stream_id && it->first != *stream_id) {
      ++it;
      continue;
    }
    {
      std::lock_guard sub_lock(it->second->mutex);
      it->second->cancelled = true;
      if (it->second->socket.valid()) {
        ::shutdown(it->second->socket.get(), SHUT_RDWR);
        it->second->socket.reset();
      }
    }
    it = streams().erase(it);
  }
}

}  // namespace quillmere::local_privacy
