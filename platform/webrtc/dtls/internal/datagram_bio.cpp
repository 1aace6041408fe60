#include "platform/webrtc/dtls/internal/datagram_bio.hpp"

#include <algorithm>
#include <cstring>

namespace webrtc::dtls::internal {
namespace {

// OpenSSL's smallest link MTU (dtls1_link_min_mtu); it will not send datagrams below this
// minus the overhead the BIO reports.
constexpr std::size_t kOpenSslMinLinkMtu = 256;

}  // namespace

DatagramBio::DatagramBio(std::size_t mtu, std::function<void(bool)> on_timer)
    : mtu_(mtu), on_timer_(std::move(on_timer)) {
  // The method table is process-wide and never freed (BIOs may be live at exit).
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qm-datagram");
    BIO_meth_set_write(m, &DatagramBio::write_cb);
    BIO_meth_set_read(m, &DatagramBio::read_cb);
    BIO_meth_set_ctrl(m, &DatagramBio::ctrl_cb);
    BIO_meth_set_create(m, &DatagramBio::create_cb);
    BIO_meth_set_destroy(m, &DatagramBio::destroy_cb);
    return m;
  }();
  bio_ = BIO_new(method);
  if (bio_ != nullptr) {
    BIO_set_data(bio_, this);
  }
}

DatagramBio::~DatagramBio() {
  if (bio_ != nullptr) {
    BIO_set_data(bio_, nullptr);
    BIO_free(bio_);
  }
}

void DatagramBio::push_incoming(base::ByteView datagram) {
  incoming_.emplace_back(datagram.begin(), datagram.end());
}

bool DatagramBio::expire_backend_timer() {
  if (backend_timer_ == nullptr || (backend_timer_->tv_sec == 0 && backend_timer_->tv_usec == 0)) {
    return false;
  }
  // Any non-zero instant in the past reads as "expired" to OpenSSL.
  backend_timer_->tv_sec = 1;
  backend_timer_->tv_usec = 0;
  return true;
}

int DatagramBio::write_cb(BIO* bio, const char* data, int len) {
  auto* self = static_cast<DatagramBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (self == nullptr || len < 0) {
    return -1;
  }
  self->queue_records(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)));
  return len;
}

void DatagramBio::queue_records(base::ByteView data) {
  // OpenSSL may hand over several records in one write (at small MTUs a ChangeCipherSpec and
  // the Finished after it). Datagrams above the MTU are split at record boundaries
  // (RFC 6347 §4.1.1: a record never spans datagrams), packing whole records greedily.
  constexpr std::size_t kHeader = 13;
  if (data.size() <= mtu_) {
    outgoing_.emplace_back(data.begin(), data.end());
    return;
  }
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t record = data.size() - pos;
    if (record >= kHeader) {
      record = std::min(record, kHeader + ((std::size_t{data[pos + 11]} << 8) | data[pos + 12]));
    }
    if (pos > start && pos + record - start > mtu_) {
      outgoing_.emplace_back(data.begin() + start, data.begin() + pos);
      start = pos;
    }
    pos += record;
  }
  outgoing_.emplace_back(data.begin() + start, data.end());
}

int DatagramBio::read_cb(BIO* bio, char* data, int len) {
  auto* self = static_cast<DatagramBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (self == nullptr || len < 0) {
    return -1;
  }
  if (self->incoming_.empty()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const base::Bytes& front = self->incoming_.front();
  const std::size_t n = std::min(front.size(), static_cast<std::size_t>(len));
  if (n > 0) {
    std::memcpy(data, front.data(), n);
  }
  self->incoming_.pop_front();
  return static_cast<int>(n);
}

long DatagramBio::ctrl_cb(BIO* bio, int cmd, long /*num*/, void* ptr) {
  auto* self = static_cast<DatagramBio*>(BIO_get_data(bio));
  if (self == nullptr) {
    return 0;
  }
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return self->incoming_.empty() ? 0 : static_cast<long>(self->incoming_.front().size());
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return static_cast<long>(self->mtu_);
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      // Reporting this overhead lowers OpenSSL's MTU floor to our configured size, so small
      // MTUs are honoured instead of being raised to 256.
      return self->mtu_ < kOpenSslMinLinkMtu ? static_cast<long>(kOpenSslMinLinkMtu - self->mtu_)
                                             : 0;
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT: {
      self->backend_timer_ = static_cast<struct timeval*>(ptr);
      const bool running = self->backend_timer_ != nullptr && (self->backend_timer_->tv_sec != 0 ||
                                                               self->backend_timer_->tv_usec != 0);
      if (self->on_timer_) {
        self->on_timer_(running);
      }
      return 1;
    }
    default:
      return 0;
  }
}

int DatagramBio::create_cb(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int DatagramBio::destroy_cb(BIO* bio) {
  BIO_set_data(bio, nullptr);
  return 1;
}

}  // namespace webrtc::dtls::internal
