#include "src/remote_desktop/h264_sps.hpp"

#include <algorithm>
#include <limits>

namespace quillmere::remote_desktop::wire {
namespace {

constexpr std::uint8_t kNalIdr = 5;
constexpr std::uint8_t kNalSps = 7;
constexpr std::size_t kMaxSpsBytes = 4096;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Calls `visit` with each NAL unit until it returns true; returns that unit, or an empty view.
template <class Visit>
base::ByteView find_nal(base::ByteView data, Visit visit) {
  auto triple_at = [&](std::size_t from) {
    for (std::size_t i = from; i + 3 <= data.size(); ++i) {
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
        return i;
      }
    }
    return data.size();
  };
  std::size_t triple = triple_at(0);
  while (triple < data.size()) {
    const std::size_t start = triple + 3;
    triple = triple_at(start);
    base::ByteView nal = data.subspan(start, triple - start);
    if (visit(nal)) {
      return nal;
    }
  }
  return {};
}

base::ByteView first_nal_of_type(base::ByteView data, std::uint8_t type) {
  return find_nal(data,
                  [&](base::ByteView nal) { return !nal.empty() && (nal[0] & 0x1F) == type; });
}

// The RBSP after the header byte: an emulation-prevention 0x03 after two or more zeros is
// dropped (ITU-T H.264 7.4.1).
base::Bytes sps_rbsp(base::ByteView nal) {
  base::ByteView body = nal.subspan(1, std::min(nal.size() - 1, kMaxSpsBytes));
  base::Bytes out;
  out.reserve(body.size());
  int zeros = 0;
  for (std::uint8_t b : body) {
    if (b == 0x03 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

bool has_chroma_info(std::uint8_t profile_idc) {
  switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

// chroma_format_idc .. seq_scaling_matrix of the high profiles; ChromaArrayType or none.
std::optional<std::uint32_t> read_chroma(Bits& bits) {
  auto chroma_format = bits.ue();
  if (!chroma_format || *chroma_format > 3) {
    return std::nullopt;
  }
  std::uint32_t chroma_array_type = *chroma_format;
  if (*chroma_format == 3) {
    auto separate = bits.bit();
    if (!separate) {
      return std::nullopt;
    }
    chroma_array_type = *separate ? 0 : 3;
  }
  if (!bits.ue() || !bits.ue() || !bits.bit()) {  // bit depths, transform bypass
    return std::nullopt;
  }
  auto matrix = bits.bit();
  if (!matrix) {
    return std::nullopt;
  }
  if (*matrix) {
    const int lists = *chroma_format == 3 ? 12 : 8;
    for (int i = 0; i < lists; ++i) {
      auto present = bits.bit();
      if (!present || (*present && !bits.skip_scaling_list(i < 6 ? 16 : 64))) {
        return std::nullopt;
      }
    }
  }
  return chroma_array_type;
}

bool skip_pic_order_count(Bits& bits) {
  auto type = bits.ue();
  if (!type || *type > 2) {
    return false;
  }
  if (*type == 0) {
    return bits.ue().has_value();
  }
  if (*type == 1) {
    if (!bits.bit() || !bits.ue() || !bits.ue()) {
      return false;
    }
    auto cycle = bits.ue();
    if (!cycle || *cycle > 255) {
      return false;
    }
    for (std::uint32_t i = 0; i < *cycle; ++i) {
      if (!bits.ue()) {
        return false;
      }
    }
  }
  return true;
}

// size - (a + b) * unit within 32 bits, or none.
std::optional<std::uint32_t> crop(std::uint64_t size, std::uint64_t a, std::uint64_t b,
                                  std::uint64_t unit) {
  const std::uint64_t sum = a + b;
  if (sum > kU32Max || sum * unit > kU32Max || sum * unit > size) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(size - sum * unit);
}

}  // namespace

std::optional<bool> Bits::bit() {
  if (position_ >= bytes_.size() * 8) {
    return std::nullopt;
  }
  const bool v = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
  ++position_;
  return v;
}

std::optional<std::uint32_t> Bits::ue() {
  int zeros = 0;
  for (;;) {
    auto b = bit();
    if (!b) {
      return std::nullopt;
    }
    if (*b) {
      break;
    }
    if (++zeros > 31) {
      return std::nullopt;
    }
  }
  std::uint32_t suffix = 0;
  for (int i = 0; i < zeros; ++i) {
    auto b = bit();
    if (!b) {
      return std::nullopt;
    }
    suffix = (suffix << 1) | (*b ? 1u : 0u);
  }
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + suffix);
}

bool Bits::skip_scaling_list(std::size_t size) {
  std::int64_t next_scale = 8;
  for (std::size_t j = 0; j < size && next_scale != 0; ++j) {
    auto code = ue();
    if (!code) {
      return false;
    }
    // se(v) mapping, ITU-T H.264 9.1.1.
    const std::int64_t k = *code;
    const std::int64_t delta = k % 2 == 1 ? (k + 1) / 2 : -(k / 2);
    next_scale = ((next_scale + delta) % 256 + 256) % 256;
  }
  return true;
}

bool has_h264_idr_nalu(base::ByteView annex_b) {
  return !first_nal_of_type(annex_b, kNalIdr).empty();
}

std::optional<std::uint8_t> parse_h264_sps_profile_idc(base::ByteView annex_b) {
  base::ByteView sps = first_nal_of_type(annex_b, kNalSps);
  if (sps.size() < 2) {
    return std::nullopt;
  }
  return sps[1];
}

std::optional<PictureSize> parse_h264_sps_dimensions(base::ByteView annex_b) {
  base::ByteView sps = first_nal_of_type(annex_b, kNalSps);
  if (sps.empty()) {
    return std::nullopt;
  }
  base::Bytes rbsp = sps_rbsp(sps);
  if (rbsp.size() < 4) {
    return std::nullopt;
  }
  const std::uint8_t profile_idc = rbsp[0];
  Bits bits(std::move(rbsp), 24);  // after profile_idc, constraint flags, level_idc
  if (!bits.ue()) {                // seq_parameter_set_id
    return std::nullopt;
  }
  std::optional<std::uint32_t> chroma_array_type;
  if (has_chroma_info(profile_idc)) {
    chroma_array_type = read_chroma(bits);
  } else if (profile_idc == 66 || profile_idc == 77 || profile_idc == 88) {
    chroma_array_type = 1;
  }
  if (!chroma_array_type || !bits.ue() || !skip_pic_order_count(bits)) {
    return std::nullopt;
  }
  if (!bits.ue() || !bits.bit()) {  // max_num_ref_frames, gaps_in_frame_num_value_allowed_flag
    return std::nullopt;
  }
  auto width_mbs = bits.ue();
  auto height_units = bits.ue();
  auto frame_mbs_only = bits.bit();
  if (!width_mbs || *width_mbs > 0x0FFFFFFE || !height_units || *height_units == 0xFFFFFFFF ||
      !frame_mbs_only) {
    return std::nullopt;
  }
  const std::uint64_t field_factor = *frame_mbs_only ? 1 : 2;
  const std::uint64_t width = (std::uint64_t{*width_mbs} + 1) * 16;
  const std::uint64_t height = (std::uint64_t{*height_units} + 1) * 16 * field_factor;
  if (height > kU32Max || (!*frame_mbs_only && !bits.bit())) {  // mb_adaptive_frame_field_flag
    return std::nullopt;
  }
  auto direct_8x8 = bits.bit();
  auto cropping = bits.bit();
  if (!direct_8x8 || !cropping) {
    return std::nullopt;
  }
  PictureSize size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  if (*cropping) {
    auto left = bits.ue();
    auto right = bits.ue();
    if (!left || !right) {
      return std::nullopt;
    }
    const std::uint64_t unit_x = (*chroma_array_type == 1 || *chroma_array_type == 2) ? 2 : 1;
    auto cropped_width = crop(width, *left, *right, unit_x);
    auto top = bits.ue();
    auto bottom = bits.ue();
    if (!cropped_width || !top || !bottom) {
      return std::nullopt;
    }
    const std::uint64_t unit_y = field_factor * (*chroma_array_type == 1 ? 2 : 1);
    auto cropped_height = crop(height, *top, *bottom, unit_y);
    if (!cropped_height) {
      return std::nullopt;
    }
    size = {*cropped_width, *cropped_height};
  }
  if (size.width == 0 || size.height == 0) {
    return std::nullopt;
  }
  return size;
}

}  // namespace quillmere::remote_desktop::wire
