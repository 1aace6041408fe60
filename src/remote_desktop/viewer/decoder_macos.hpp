#pragma once
// The viewer's decoder: turns each received access unit into a sample for the display layer,
// which decodes and draws it. It follows the stream's parameter sets, rebuilds the format when
// they change, and shows nothing after a change or a failure until an IDR picture comes.
//
// Main thread only (the viewer window owns it). Push never fails outward: a frame it cannot use
// comes back as kKeyframeNeeded, and the caller then calls flush() and asks the host for a
// keyframe (at most every 500 ms).

#include <cstdint>
#include <memory>

#include "platform/mac/display_layer/sample_buffer_display_layer.hpp"
#include "src/remote_desktop/types.hpp"

namespace quillmere::remote_desktop::viewer {

enum class PushOutcome : std::uint8_t {
  kNoPicture = 0,       // the unit held no coded slice (for example parameter sets only)
  kShown = 1,           // the picture went to the layer
  kKeyframeNeeded = 2,  // unusable: flush and ask for a keyframe
};

class Decoder {
 public:
  // A decoder with a new aspect-fit layer that resizes with its view.
  Decoder();

  // Hands one access unit (Annex B; its timestamp in microseconds becomes the presentation
  // time) to the layer.
  PushOutcome push(const EncodedFrame& frame);

  // Flushes the layer (clearing a failed status) and waits for the next IDR picture.
  void flush();

  const std::shared_ptr<mac::display_layer::SampleBufferDisplayLayer>& layer() const {
    return layer_;
  }
  bool hardware() const { return hardware_; }

 private:
  PushOutcome enqueue(const base::Bytes& data, std::uint64_t timestamp_us);

  mac::vt::FormatDescriptionRef format_;
  base::Bytes sps_;
  base::Bytes pps_;
  std::shared_ptr<mac::display_layer::SampleBufferDisplayLayer> layer_;
  bool need_keyframe_ = true;
  bool hardware_ = false;
};

// Whether a hardware decoder takes this format: the platform reports hardware H.264 decoding
// and a session requiring it can be made (and is dropped at once).
bool hardware(const mac::vt::FormatDescriptionRef& format);

}  // namespace quillmere::remote_desktop::viewer
