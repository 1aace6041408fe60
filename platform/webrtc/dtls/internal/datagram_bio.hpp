#pragma once
// An OpenSSL BIO with datagram semantics over two in-memory queues: each BIO_write is one
// outgoing datagram, each BIO_read returns exactly one incoming datagram. OpenSSL 3.0 has no
// datagram pair BIO, and a memory BIO would merge datagrams, which DTLS cannot parse.

#include <openssl/bio.h>
#include <sys/time.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include "platform/base/bytes.hpp"

namespace webrtc::dtls::internal {

class DatagramBio {
 public:
  // `on_timer(true)` when OpenSSL (re)starts its retransmission timer, `(false)` when it stops.
  DatagramBio(std::size_t mtu, std::function<void(bool)> on_timer);
  ~DatagramBio();
  DatagramBio(const DatagramBio&) = delete;
  DatagramBio& operator=(const DatagramBio&) = delete;

  BIO* bio() const { return bio_; }

  void push_incoming(base::ByteView datagram);
  void clear_incoming() { incoming_.clear(); }

  bool has_outgoing() const { return !outgoing_.empty(); }
  std::size_t outgoing_count() const { return outgoing_.size(); }
  const base::Bytes& front_outgoing() const { return outgoing_.front(); }
  void pop_outgoing() { outgoing_.pop_front(); }

  // Marks OpenSSL's own (wall-clock) retransmission timer as expired, so that the next
  // DTLSv1_handle_timeout retransmits. Returns false when no timer runs.
  bool expire_backend_timer();

 private:
  void queue_records(base::ByteView data);
  static int write_cb(BIO* bio, const char* data, int len);
  static int read_cb(BIO* bio, char* data, int len);
  static long ctrl_cb(BIO* bio, int cmd, long num, void* ptr);
  static int create_cb(BIO* bio);
  static int destroy_cb(BIO* bio);

  std::size_t mtu_;
  std::function<void(bool)> on_timer_;
  BIO* bio_ = nullptr;
  std::deque<base::Bytes> incoming_;
  std::deque<base::Bytes> outgoing_;
  // OpenSSL 3.0 passes the address of its own next-timeout field with
  // BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT; it stays valid for the life of the SSL object.
  struct timeval* backend_timer_ = nullptr;
};

}  // namespace webrtc::dtls::internal
