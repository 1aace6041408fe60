#include "platform/mac/video_toolbox/sample_buffer.hpp"

namespace mac::vt {

OSStatus FormatDescription::h264_parameter_set_at(std::size_t index,
                                                  std::span<const std::uint8_t>* set,
                                                  std::size_t* count, int* length_size) const {
  if (count != nullptr) {
    *count = parameter_sets.size();
  }
  if (length_size != nullptr) {
    *length_size = nal_length_size;
  }
  if (index >= parameter_sets.size()) {
    return kParamErr;
  }
  if (set != nullptr) {
    *set = parameter_sets[index];
  }
  return kNoErr;
}

OSStatus create_h264_format_description(
    const std::vector<std::span<const std::uint8_t>>& parameter_sets, int nal_length_size,
    FormatDescriptionRef* out) {
  if (out == nullptr || parameter_sets.size() < 2 ||
      (nal_length_size != 1 && nal_length_size != 2 && nal_length_size != 4)) {
    return kFormatDescriptionInvalidParameterErr;
  }
  for (const auto& set : parameter_sets) {
    if (set.empty()) {
      return kFormatDescriptionInvalidParameterErr;
    }
  }
  if ((parameter_sets[0][0] & 0x1F) != 7 || (parameter_sets[1][0] & 0x1F) != 8) {
    return kFormatDescriptionInvalidParameterErr;
  }
  auto format = std::make_shared<FormatDescription>();
  format->nal_length_size = nal_length_size;
  for (const auto& set : parameter_sets) {
    format->parameter_sets.emplace_back(set.begin(), set.end());
  }
  *out = std::move(format);
  return kNoErr;
}

std::vector<Attachments>* SampleBuffer::attachments_array(bool create) {
  if (!attachments && create) {
    attachments.emplace(1);
  }
  return attachments ? &*attachments : nullptr;
}

OSStatus create_ready_sample_buffer(std::vector<std::uint8_t> block, FormatDescriptionRef format,
                                    Time duration, Time presentation_time, Time decode_time,
                                    SampleBufferRef* out) {
  if (out == nullptr || !format || block.empty()) {
    return kSampleBufferRequiredParameterMissingErr;
  }
  auto sample = std::make_shared<SampleBuffer>();
  sample->format = std::move(format);
  sample->data = std::move(block);
  sample->duration = duration;
  sample->presentation_time = presentation_time;
  sample->decode_time = decode_time;
  *out = std::move(sample);
  return kNoErr;
}

}  // namespace mac::vt
