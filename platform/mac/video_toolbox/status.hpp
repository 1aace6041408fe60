#pragma once
// Status numbers of the video frameworks' stand-in. They keep the original platform's values,
// since callers report them to people as "vt_error_<status>".

#include <cstdint>

namespace mac::vt {

using OSStatus = std::int32_t;

inline constexpr OSStatus kNoErr = 0;
inline constexpr OSStatus kParamErr = -50;
inline constexpr OSStatus kAllocationFailedErr = -12904;
inline constexpr OSStatus kPropertyNotSupportedErr = -12900;
inline constexpr OSStatus kPropertyReadOnlyErr = -12901;
inline constexpr OSStatus kParameterErr = -12902;
inline constexpr OSStatus kInvalidSessionErr = -12903;
inline constexpr OSStatus kCouldNotFindVideoDecoderErr = -12906;
inline constexpr OSStatus kCouldNotFindVideoEncoderErr = -12908;
inline constexpr OSStatus kVideoDecoderBadDataErr = -12909;
inline constexpr OSStatus kVideoDecoderUnsupportedDataFormatErr = -12910;
inline constexpr OSStatus kVideoEncoderMalfunctionErr = -12911;
inline constexpr OSStatus kFormatDescriptionInvalidParameterErr = -12710;
inline constexpr OSStatus kSampleBufferRequiredParameterMissingErr = -12731;

}  // namespace mac::vt
