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
#include "platform/base/owned_fd.hpp"
#include "platform/base/utf8.hpp"
#include "src/events.hpp"
#include "src/local_privacy/errors.hpp"
#include "src/local_privacy/http_response.hpp"
#include "src/local_privacy/sse.hpp"

namespace quillmere::local_privacy {
namespace {

using base::Json;
using Fd = base::OwnedFd;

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
  return base::Error{timed_out ? errors::kTimeout : errors::kIoError,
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
    return base::fail(errors::kIoError, "socket path too long");
  }
  std::memcpy(addr.sun_path, prepared.socket_path.data(), prepared.socket_path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return tl::unexpected(io_error("connect"));
  }
  if (sub != nullptr) {
    std::lock_guard lock(sub->mutex);
    if (sub->cancelled) {
      return base::fail(errors::kCancelled);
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
    return base::fail(errors::kBadResponse, "text body is not UTF-8");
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
      return base::fail(errors::kBadResponse, "event line without a line feed");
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
  auto id = req.is_object() ? req.find("streamId") : req.end();
  if (id == req.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return base::fail(errors::kInvalidStream);
  }
  auto sub = std::make_shared<Subscription>();
  std::string name = id->get<std::string>();
  std::lock_guard lock(streams_mutex());
  if (!streams().emplace(name, sub).second) {
    return base::fail(errors::kDuplicateStream);
  }
  try {
    std::thread(stream_thread, name, req, sub).detach();
  } catch (const std::system_error&) {
    streams().erase(name);
    return base::fail(errors::kHelperUnavailable, "cannot start the stream thread");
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
