#!/usr/bin/env bash
# Installs every Debian package that the build, the application and the tests need.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache clang-14 clang-format clang-tidy libclang-rt-14-dev
  libexpected-dev nlohmann-json3-dev libasio-dev
  libssl-dev libsodium-dev libusrsctp-dev libcurl4-openssl-dev zlib1g-dev libsqlite3-dev
  libjavascriptcoregtk-4.1-dev
  libopenh264-dev libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libyuv-dev
  libcairo2-dev libpango1.0-dev fonts-wqy-microhei libpng-dev
  libmpv-dev
  libx11-dev libxext-dev libxdamage-dev libxfixes-dev libxrandr-dev libxtst-dev libxi-dev
  libpython3.11-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth openssh-server openssh-client coturn ffmpeg libsrtp2-dev socat python3
  # An independent WebRTC peer (ICE, DTLS, SCTP, SRTP) for interoperability tests; run it with
  # /usr/bin/python3, the interpreter Debian installs it for.
  python3-aiortc python3-aioice
  # Independent Ed25519 and SHA-256 for checking our signatures (also /usr/bin/python3).
  python3-cryptography
  # logind over the system bus for tidal-nook's power module (sd-bus), and a mock logind on a
  # private bus for its tests.
  libsystemd-dev python3-dbusmock dbus-daemon
  # An X input method server with a pinyin engine, for the viewer window's composition tests.
  ibus ibus-libpinyin
  openssl
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js runs the independent WebRTC peer in the tests; use the machine's own when present.
if ! command -v node >/dev/null 2>&1; then
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
fi

# Independent JavaScript implementations that the interoperability tests check against,
# pinned by the lockfile.
interop="$(cd "$(dirname "$0")/.." && pwd)/tests/interop/node"
if [ ! -d "$interop/node_modules" ] || [ "$interop/package-lock.json" -nt "$interop/node_modules" ]; then
  (cd "$interop" && npm ci --no-audit --no-fund --loglevel=error)
fi
