#include "src/private_link/webrtc_crypto/srtp_ciphers.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <string>

namespace quillmere::private_link {
namespace {

// NIST SP 800-38D §5.2.1.1 limits for a 96-bit IV: plaintext < 2^39 - 256 bits, aad < 2^64 bits.
constexpr std::uint64_t kMaxGcmInput = (std::uint64_t{1} << 36) - 31;
constexpr std::uint64_t kMaxGcmAad = std::uint64_t{1} << 61;
constexpr std::size_t kTagSize = 16;
// EVP lengths are ints; longer inputs go through in pieces of this size.
constexpr std::size_t kChunk = std::size_t{1} << 30;

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

tl::unexpected<base::Error> crypto_error(const char* text) {
  return base::fail(webrtc::crypto::kCryptoError, text);
}

// Feeds `data` through EVP_CipherUpdate in int-sized pieces; out may be null for aad.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, base::ByteView data) {
  for (std::size_t off = 0; off < data.size(); off += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - off);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out ? out + off : nullptr, &written, data.data() + off,
                         static_cast<int>(n)) != 1) {
      return false;
    }
  }
  return true;
}

}  // namespace

PureAes128CmCipher::~PureAes128CmCipher() {
  base::secure_wipe(key_.data(), key_.size());
}

void PureAes128CmCipher::encrypt(std::span<const std::uint8_t, 16> iv, base::ByteView input,
                                 std::span<std::uint8_t> output) {
  if (output.size() < input.size()) {
    return;
  }
  // OpenSSL's CTR mode increments the full 128-bit block big-endian, as RFC 3711 §4.1.1 asks.
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, key_.data(), iv.data()) != 1) {
    return;
  }
  update(ctx.get(), output.data(), input);
}

struct PureAesGcmCipher::Contexts {
  CtxPtr enc;
  CtxPtr dec;
};

PureAesGcmCipher::PureAesGcmCipher(base::ByteView key, bool aes256)
    : ctx_(std::make_unique<Contexts>()),
      name_(aes256 ? "PureAes256GcmCipher" : "PureAes128GcmCipher"),
      encrypt_error_(aes256 ? "aes256gcm encrypt failed" : "aes128gcm encrypt failed"),
      decrypt_error_(aes256 ? "aes256gcm decrypt failed" : "aes128gcm decrypt failed") {
  const EVP_CIPHER* cipher = aes256 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
  ctx_->enc.reset(EVP_CIPHER_CTX_new());
  ctx_->dec.reset(EVP_CIPHER_CTX_new());
  // The key schedule and H = AES-K(0^128) are computed here once; each packet only sets the IV.
  if (ctx_->enc) {
    EVP_EncryptInit_ex(ctx_->enc.get(), cipher, nullptr, key.data(), nullptr);
  }
  if (ctx_->dec) {
    EVP_DecryptInit_ex(ctx_->dec.get(), cipher, nullptr, key.data(), nullptr);
  }
}

PureAesGcmCipher::~PureAesGcmCipher() = default;

base::Status PureAesGcmCipher::encrypt(std::span<const std::uint8_t, 12> nonce, base::ByteView aad,
                                       base::ByteView input, std::span<std::uint8_t> output) {
  EVP_CIPHER_CTX* ctx = ctx_->enc.get();
  if (aad.size() >= kMaxGcmAad || input.size() >= kMaxGcmInput ||
      output.size() < input.size() + kTagSize || ctx == nullptr) {
    return crypto_error(encrypt_error_);
  }
  base::Bytes sealed(input.size() + kTagSize);
  int final_len = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      !update(ctx, nullptr, aad) || !update(ctx, sealed.data(), input) ||
      EVP_EncryptFinal_ex(ctx, sealed.data() + input.size(), &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, sealed.data() + input.size()) != 1) {
    return crypto_error(encrypt_error_);
  }
  std::copy(sealed.begin(), sealed.end(), output.begin());
  return {};
}

base::Result<std::size_t> PureAesGcmCipher::decrypt(std::span<const std::uint8_t, 12> nonce,
                                                    std::span<const base::ByteView> aad,
                                                    base::ByteView input,
                                                    std::span<std::uint8_t> output) {
  EVP_CIPHER_CTX* ctx = ctx_->dec.get();
  std::uint64_t aad_size = 0;
  for (base::ByteView piece : aad) {
    aad_size += piece.size();
  }
  if (input.size() < kTagSize || input.size() - kTagSize >= kMaxGcmInput ||
      aad_size >= kMaxGcmAad || ctx == nullptr) {
    return crypto_error(decrypt_error_);
  }
  const std::size_t plain_size = input.size() - kTagSize;
  if (output.size() < plain_size) {
    return crypto_error(decrypt_error_);
  }
  // The pieces enter GHASH back to back, which is the tag over their concatenation. The
  // plaintext stays in a scratch buffer until EVP_DecryptFinal_ex has checked the tag.
  std::uint8_t tag[kTagSize];
  std::copy(input.end() - kTagSize, input.end(), tag);
  base::Bytes plain(plain_size);
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1;
  for (base::ByteView piece : aad) {
    ok = ok && update(ctx, nullptr, piece);
  }
  int final_len = 0;
  ok = ok && update(ctx, plain.data(), input.first(plain_size)) &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
       EVP_DecryptFinal_ex(ctx, plain.data() + plain_size, &final_len) == 1;
  if (!ok) {
    base::secure_wipe(plain);
    return crypto_error(decrypt_error_);
  }
  std::copy(plain.begin(), plain.end(), output.begin());
  base::secure_wipe(plain);
  return plain_size;
}

void srtp_aes_ecb_round(base::ByteView key, base::ByteView input, std::span<std::uint8_t> output) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 32 ? EVP_aes_256_ecb()
                                                : nullptr;
  if (cipher == nullptr || input.size() < 16 || output.size() < 32) {
    return;
  }
  // The second block is what PKCS#7 padding of a one-block message encrypts.
  std::uint8_t blocks[32];
  std::copy(input.begin(), input.begin() + 16, blocks);
  std::fill(blocks + 16, blocks + 32, 0x10);
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  if (ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1) {
    EVP_EncryptUpdate(ctx.get(), output.data(), &written, blocks, sizeof blocks);
  }
  base::secure_wipe(blocks, sizeof blocks);
}

}  // namespace quillmere::private_link
