#include "src/remote_desktop/viewer/h264.hpp"

#include <limits>

#include "src/remote_desktop/viewer/errors.hpp"

namespace quillmere::remote_desktop::viewer::h264 {
namespace {

constexpr std::uint8_t kNalIdr = 5;
constexpr std::uint8_t kNalSps = 7;
constexpr std::uint8_t kNalPps = 8;

}  // namespace

base::Status AccessUnit::add(base::ByteView nal) {
  if (nal.empty()) {
    return base::fail(errors::kEmptyNal);
  }
  if ((nal[0] & 0x80) != 0) {
    return base::fail(errors::kInvalidNal, "forbidden_zero_bit set");
  }
  const std::uint8_t type = nal[0] & 0x1F;
  if (type == kNalSps) {
    sps = base::Bytes(nal.begin(), nal.end());
    return {};
  }
  if (type == kNalPps) {
    pps = base::Bytes(nal.begin(), nal.end());
    return {};
  }
  if (nal.size() > std::numeric_limits<std::uint32_t>::max()) {
    return base::fail(errors::kNalTooLarge);
  }
  const auto length = static_cast<std::uint32_t>(nal.size());
  data.push_back(static_cast<std::uint8_t>(length >> 24));
  data.push_back(static_cast<std::uint8_t>(length >> 16));
  data.push_back(static_cast<std::uint8_t>(length >> 8));
  data.push_back(static_cast<std::uint8_t>(length));
  data.insert(data.end(), nal.begin(), nal.end());
  idr = idr || type == kNalIdr;
  vcl = vcl || (type >= 1 && type <= kNalIdr);
  return {};
}

base::Result<AccessUnit> parse(base::ByteView annex_b) {
  if (annex_b.empty()) {
    return base::fail(errors::kMissingStartCode);
  }
  AccessUnit unit;
  bool started = false;
  std::size_t nal_start = 0;
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < annex_b.size(); ++i) {
    const std::uint8_t b = annex_b[i];
    if (b == 0) {
      ++zeros;
      continue;
    }
    if (b == 1 && zeros >= 2) {
      if (started) {
        if (auto added = unit.add(annex_b.subspan(nal_start, i - zeros - nal_start)); !added) {
          return base::fail(added.error());
        }
      }
      started = true;
      nal_start = i + 1;
    } else if (!started) {
      return base::fail(errors::kInvalidAnnexB, "data before the first start code");
    }
    zeros = 0;
  }
  if (!started) {
    return base::fail(errors::kMissingStartCode);
  }
  if (auto added = unit.add(annex_b.subspan(nal_start, annex_b.size() - zeros - nal_start));
      !added) {
    return base::fail(added.error());
  }
  return unit;
}

}  // namespace quillmere::remote_desktop::viewer::h264
