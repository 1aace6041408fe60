// SRTP/SRTCP unprotect on hostile datagrams: must never crash, and whatever authenticates must
// unprotect to something no longer than the input.
#include <cstdlib>

#include "src/private_link/webrtc_crypto/crypto_provider.hpp"
#include "tests/platform/webrtc/srtp/srtp_fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace webrtc::srtp;
  if (size < 1)
    return 0;
  static const auto provider = quillmere::private_link::make_crypto_provider();
  Context context = testing::fuzz_context(*provider, testing::kFuzzProfiles[data[0] & 3]);
  const base::ByteView datagram(data + 1, size - 1);
  auto plain =
      (data[0] & 4) != 0 ? context.unprotect_rtcp(datagram) : context.unprotect_rtp(datagram);
  if (plain && plain->size() > datagram.size())
    std::abort();
  return 0;
}
