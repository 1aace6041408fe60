#pragma once
// The stand-ins of the media-time, format-description and sample-buffer types that the capture,
// encoder and decoder pass around. A sample holds either a picture (from capture or a decoder)
// or encoded data (from an encoder, or built by a caller for a decoder); both forms carry a
// format description where it applies and an optional array of attachment dictionaries.
// Samples are plain values behind shared pointers; whoever holds one may read it on any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/mac/video_toolbox/pixel_buffer.hpp"
#include "platform/mac/video_toolbox/status.hpp"

namespace mac::vt {

// A rational media time; a timescale of 0 marks an invalid time.
struct Time {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  bool valid() const { return timescale != 0; }
};

inline constexpr Time kInvalidTime{};

// The parameter sets of an H.264 stream and the size of the NAL length fields its samples use.
struct FormatDescription {
  std::vector<std::vector<std::uint8_t>> parameter_sets;
  int nal_length_size = 4;

  // One parameter set by index, as the original platform's accessor reports it: the set, and on
  // every call the count and the length-field size. kParamErr for an index past the count.
  OSStatus h264_parameter_set_at(std::size_t index, std::span<const std::uint8_t>* set,
                                 std::size_t* count, int* nal_length_size) const;
};

using FormatDescriptionRef = std::shared_ptr<const FormatDescription>;

// Builds a description from parameter sets (SPS first, then PPS, each with its header byte) and
// a length-field size of 1, 2 or 4. kFormatDescriptionInvalidParameterErr for fewer than two
// sets, an empty set, a first set that is not an SPS or a second that is not a PPS, or another
// length size.
OSStatus create_h264_format_description(
    const std::vector<std::span<const std::uint8_t>>& parameter_sets, int nal_length_size,
    FormatDescriptionRef* out);

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

using AttachmentValue = std::variant<bool, std::int64_t, std::vector<Rect>>;
using Attachments = std::map<std::string, AttachmentValue>;

// Attachment key that makes a display layer present a sample at once.
inline constexpr const char* kSampleAttachmentKeyDisplayImmediately = "DisplayImmediately";

struct SampleBuffer {
  FormatDescriptionRef format;                    // encoded samples
  std::optional<std::vector<std::uint8_t>> data;  // encoded samples: the data buffer
  PixelBufferRef image;                           // picture samples
  Time presentation_time;
  Time duration;
  Time decode_time;
  std::optional<std::vector<Attachments>> attachments;

  // The attachment array; with `create` one holding a single empty dictionary is made when
  // there is none. Null when there is none and `create` is false.
  std::vector<Attachments>* attachments_array(bool create);
};

using SampleBufferRef = std::shared_ptr<SampleBuffer>;

// Builds a ready encoded sample around `block` (one sample of the block's size) with one timing
// entry. kSampleBufferRequiredParameterMissingErr without a format or with an empty block.
OSStatus create_ready_sample_buffer(std::vector<std::uint8_t> block, FormatDescriptionRef format,
                                    Time duration, Time presentation_time, Time decode_time,
                                    SampleBufferRef* out);

}  // namespace mac::vt
