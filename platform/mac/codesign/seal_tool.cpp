// qm-seal: makes keys, certifies team keys and seals bundles for the build and the tests.
//
//   qm-seal keygen SEED_FILE                  new key pair; seed written (0600), public key printed
//   qm-seal public-key SEED_FILE              prints the public key of a seed
//   qm-seal certify ANCHOR_SEED_FILE TEAM_ID TEAM_PUBLIC_KEY
//                                             prints the anchor's certificate for a team key
//   qm-seal seal BUNDLE BUNDLE_ID MAIN_EXECUTABLE TEAM_ID TEAM_SEED_FILE CERTIFICATE
//   qm-seal verify BUNDLE ANCHOR_PUBLIC_KEY   prints the bundle id and team of a valid bundle
//
// Keys and signatures are lower-case hex; a seed file holds the hex seed and a newline.
// Exit status 0 on success, 1 on failure (reason on standard error), 2 on wrong usage.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/fd_io.hpp"
#include "platform/base/hex.hpp"
#include "platform/mac/codesign/errors.hpp"
#include "platform/mac/codesign/seal.hpp"

namespace {

using mac::codesign::KEY_BYTES;

int failed(const base::Error& error) {
  std::fprintf(stderr, "qm-seal: %s: %s\n", error.code.c_str(), error.detail.c_str());
  return 1;
}

base::Result<base::Bytes> read_seed(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::fail(mac::codesign::errors::kIoError, "cannot open " + path);
  }
  std::string text(2 * KEY_BYTES + 2, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < static_cast<ssize_t>(2 * KEY_BYTES)) {
    return base::fail(mac::codesign::errors::kKeyInvalid, path + " holds no seed");
  }
  auto seed = base::hex_decode(std::string_view(text).substr(0, 2 * KEY_BYTES));
  base::secure_wipe(text);
  if (!seed) {
    return base::fail(mac::codesign::errors::kKeyInvalid, path + " holds no seed");
  }
  return seed;
}

int keygen(const std::string& path) {
  auto keys = mac::codesign::generate_key_pair();
  if (!keys) {
    return failed(keys.error());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return failed({mac::codesign::errors::kIoError, "cannot create " + path});
  }
  std::string text = base::hex_lower(keys->seed.view()) + "\n";
  const bool ok = base::write_all(fd, base::as_bytes(text));
  base::secure_wipe(text);
  if ((::close(fd) != 0) || !ok) {
    return failed({mac::codesign::errors::kIoError, "cannot write " + path});
  }
  std::printf("%s\n", base::hex_lower(keys->public_key).c_str());
  return 0;
}

int public_key(const std::string& path) {
  auto seed = read_seed(path);
  auto keys = seed ? mac::codesign::key_pair_from_seed(*seed)
                   : base::Result<mac::codesign::KeyPair>(base::fail(seed.error()));
  if (!keys) {
    return failed(keys.error());
  }
  std::printf("%s\n", base::hex_lower(keys->public_key).c_str());
  return 0;
}

int certify(const std::string& anchor_seed_file, const std::string& team_id,
            const std::string& team_key_hex) {
  auto seed = read_seed(anchor_seed_file);
  auto team_key = base::hex_decode(team_key_hex);
  if (!seed || !team_key) {
    return failed(!seed ? seed.error()
                        : base::Error{mac::codesign::errors::kKeyInvalid, "team key is not hex"});
  }
  auto certificate = mac::codesign::certify_team(*seed, team_id, *team_key);
  if (!certificate) {
    return failed(certificate.error());
  }
  std::printf("%s\n", base::hex_lower(*certificate).c_str());
  return 0;
}

int seal(const std::vector<std::string>& a) {
  auto seed = read_seed(a[5]);
  auto certificate = base::hex_decode(a[6]);
  if (!seed || !certificate) {
    return failed(!seed
                      ? seed.error()
                      : base::Error{mac::codesign::errors::kKeyInvalid, "certificate is not hex"});
  }
  auto keys = mac::codesign::key_pair_from_seed(*seed);
  if (!keys) {
    return failed(keys.error());
  }
  mac::codesign::SealRequest request{a[2], a[3], a[4], keys->public_key, *certificate};
  auto sealed = mac::codesign::seal_bundle(a[1], request, *seed);
  base::secure_wipe(*seed);
  if (!sealed) {
    return failed(sealed.error());
  }
  std::printf("sealed %zu files\n", sealed->files.size());
  return 0;
}

int verify(const std::string& bundle, const std::string& anchor_hex) {
  auto anchor = base::hex_decode(anchor_hex);
  if (!anchor) {
    return failed({mac::codesign::errors::kKeyInvalid, "anchor key is not hex"});
  }
  auto sealed = mac::codesign::verify_bundle(bundle, *anchor);
  if (!sealed) {
    return failed(sealed.error());
  }
  std::printf("%s %s\n", sealed->identity.bundle_id.c_str(), sealed->identity.team_id.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  const std::string command = a.empty() ? "" : a[0];
  if (command == "keygen" && a.size() == 2) {
    return keygen(a[1]);
  }
  if (command == "public-key" && a.size() == 2) {
    return public_key(a[1]);
  }
  if (command == "certify" && a.size() == 4) {
    return certify(a[1], a[2], a[3]);
  }
  if (command == "seal" && a.size() == 7) {
    return seal(a);
  }
  if (command == "verify" && a.size() == 3) {
    return verify(a[1], a[2]);
  }
  std::fprintf(stderr, "usage: qm-seal keygen|public-key|certify|seal|verify ...\n");
  return 2;
}
