#pragma once
// The stand-in of the H.264 decompression session, played by libavcodec. A session is made for
// one format description; each decoded sample (4-byte length-prefixed NAL units) is decoded at
// once on the calling thread and its picture handed to the output callback before decode_frame
// returns.
//
// There is no hardware decoder on this platform: is_hardware_decode_supported answers false
// and a session that requires one cannot be created, unless a test says otherwise.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/mac/video_toolbox/sample_buffer.hpp"

namespace mac::vt {

struct DecoderSpecification {
  bool require_hardware_accelerated_decoder = false;
};

// Called for each decoded picture with its presentation time.
using DecompressionOutput = std::function<void(PixelBufferRef image, Time presentation_time)>;

bool is_hardware_decode_supported(std::uint32_t codec);

class DecompressionSession {
 public:
  // kParameterErr without a format; kCouldNotFindVideoDecoderErr when hardware is required and
  // missing, or libavcodec lacks its H.264 decoder.
  static OSStatus create(FormatDescriptionRef format, const DecoderSpecification* specification,
                         DecompressionOutput output, std::unique_ptr<DecompressionSession>* out);

  // Decodes one encoded sample. kVideoDecoderBadDataErr for data the decoder rejects (broken
  // length fields, damaged slices); kVideoDecoderUnsupportedDataFormatErr for pictures that are
  // not 8-bit 4:2:0; kInvalidSessionErr after invalidate. A sample that completes no picture
  // succeeds without output.
  [[nodiscard]] OSStatus decode_frame(const SampleBuffer& sample);

  // Forgets the reference pictures, as after a seek. The parameter sets are sent again with the
  // next sample.
  void flush();

  void invalidate();

  ~DecompressionSession();
  DecompressionSession(const DecompressionSession&) = delete;
  DecompressionSession& operator=(const DecompressionSession&) = delete;

  struct Codec;

 private:
  DecompressionSession(FormatDescriptionRef format, DecompressionOutput output,
                       std::unique_ptr<Codec> codec);
  FormatDescriptionRef format_;
  DecompressionOutput output_;
  std::unique_ptr<Codec> codec_;
  bool sets_sent_ = false;
};

namespace testing {
// Makes the platform report (and provide) a hardware H.264 decoder.
void set_hardware_decoder_available(bool available);
}  // namespace testing

}  // namespace mac::vt
