#pragma once
// The frame counter that the benchmark's animation draws and reads back: a row of square
// blocks, black or white, near the top-left corner of the host picture. Twelve blocks carry
// the counter (least significant first) and four more a fixed 1010 mark, so a picture caught
// half drawn or scaled badly reads as nothing rather than as a wrong number.

#include <cstdint>

namespace rd_bench {

inline constexpr int kCounterBits = 12;
inline constexpr int kBlocks = kCounterBits + 4;
inline constexpr std::uint32_t kCounterMask = (1u << kCounterBits) - 1;

// Block i is white when this is true.
inline bool block_is_white(std::uint32_t counter, int i) {
  if (i < kCounterBits) {
    return ((counter >> i) & 1u) != 0;
  }
  return (i - kCounterBits) % 2 == 0;
}

// The block side for a host picture of this width; the row starts one block in from the corner.
inline int block_size(int host_width) {
  return host_width / 40;
}

}  // namespace rd_bench
