#pragma once
// The stand-in of the H.264 decompression session, played by libavcodec. A session is made for
// one format description and takes encoded samples (4-byte length-prefixed NAL units).
//
// Like the original it decodes either synchronously (decode_frame: on the calling thread, the
// pictures handed to the output before it returns) or asynchronously (decode_frame_async: the
// sample is queued and decoded on the session's own thread, which also calls the output, with
// the picture or with the status that made the sample fail). Pictures come from a pool, so a
// steady stream allocates no picture memory per frame.
//
// There is no hardware decoder on this platform: is_hardware_decode_supported answers false
// and a session that requires one cannot be created, unless a test says otherwise.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/mac/video_toolbox/pixel_buffer_pool.hpp"
#include "platform/mac/video_toolbox/sample_buffer.hpp"

namespace mac::vt {

struct DecoderSpecification {
  bool require_hardware_accelerated_decoder = false;
};

// Called for each decoded picture (status kNoErr) with its presentation time, or for a sample
// that failed (no image, the failing status). `frame_tag` is the value given with the sample.
// Asynchronous samples call it on the session's thread.
using DecompressionOutput = std::function<void(OSStatus status, PixelBufferRef image,
                                               Time presentation_time, std::uint64_t frame_tag)>;

bool is_hardware_decode_supported(std::uint32_t codec);

class DecompressionSession {
 public:
  // kParameterErr without a format; kCouldNotFindVideoDecoderErr when hardware is required and
  // missing, or libavcodec lacks its H.264 decoder.
  static OSStatus create(FormatDescriptionRef format, const DecoderSpecification* specification,
                         DecompressionOutput output, std::unique_ptr<DecompressionSession>* out);

  // Decodes one encoded sample now. kVideoDecoderBadDataErr for data the decoder rejects (broken
  // length fields, damaged slices); kVideoDecoderUnsupportedDataFormatErr for pictures that are
  // not 8-bit 4:2:0; kInvalidSessionErr after invalidate. A sample that completes no picture
  // succeeds without output. Failures are returned, not passed to the output.
  [[nodiscard]] OSStatus decode_frame(const SampleBuffer& sample, std::uint64_t frame_tag = 0);

  // Queues one sample for the session's thread and returns at once: kNoErr, kParameterErr for a
  // sample without data, kInvalidSessionErr after invalidate. The outcome reaches the output.
  [[nodiscard]] OSStatus decode_frame_async(SampleBufferRef sample, std::uint64_t frame_tag);

  // Samples queued or being decoded on the session's thread.
  std::size_t frames_pending() const;

  // Returns once every queued sample has been decoded and its output called.
  void wait_for_asynchronous_frames();

  // Drops queued samples and forgets the reference pictures, as after a seek; a sample being
  // decoded at the time reports nothing. The parameter sets are sent again with the next sample.
  void flush();

  // Stops the session's thread (after the sample under way) and frees the decoder.
  void invalidate();

  ~DecompressionSession();
  DecompressionSession(const DecompressionSession&) = delete;
  DecompressionSession& operator=(const DecompressionSession&) = delete;

  struct Codec;

 private:
  struct Job {
    SampleBufferRef sample;
    std::uint64_t tag = 0;
  };
  DecompressionSession(FormatDescriptionRef format, DecompressionOutput output,
                       std::unique_ptr<Codec> codec);
  OSStatus decode(const SampleBuffer& sample, std::uint64_t tag, std::uint64_t generation);
  void run();

  const FormatDescriptionRef format_;
  const DecompressionOutput output_;
  PixelBufferPool pool_;

  std::mutex codec_mutex_;        // one decode at a time, whichever thread runs it
  std::unique_ptr<Codec> codec_;  // guarded by codec_mutex_
  bool sets_sent_ = false;        // guarded by codec_mutex_

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<Job> queue_;         // guarded by queue_mutex_
  std::size_t busy_ = 0;          // guarded by queue_mutex_: samples taken, not yet finished
  std::uint64_t generation_ = 0;  // guarded by queue_mutex_: bumped by flush
  bool flush_codec_ = false;      // guarded by queue_mutex_
  bool stopping_ = false;         // guarded by queue_mutex_
  bool invalid_ = false;          // guarded by queue_mutex_
  std::thread worker_;            // started with the first asynchronous sample
};

namespace testing {
// Makes the platform report (and provide) a hardware H.264 decoder.
void set_hardware_decoder_available(bool available);
}  // namespace testing

}  // namespace mac::vt
