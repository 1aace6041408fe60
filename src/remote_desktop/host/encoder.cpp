#include "src/remote_desktop/host/encoder.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillmere::remote_desktop::host {
namespace {

namespace vt = mac::vt;

constexpr std::size_t kMaxParameterSets = 32;
constexpr std::size_t kSlack = 128;
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

struct ParameterSets {
  std::vector<std::span<const std::uint8_t>> sets;
  int nal_length_size = 0;
};

std::optional<ParameterSets> read_parameter_sets(const vt::FormatDescription& format) {
  ParameterSets out;
  std::size_t count = 1;
  for (std::size_t i = 0; i < count && i < kMaxParameterSets; ++i) {
    std::span<const std::uint8_t> set;
    if (format.h264_parameter_set_at(i, &set, &count, &out.nal_length_size) != vt::kNoErr ||
        set.empty()) {
      return std::nullopt;
    }
    out.sets.push_back(set);
  }
  if (out.sets.empty()) {
    return std::nullopt;
  }
  return out;
}

void append_nal(base::Bytes& out, std::span<const std::uint8_t> nal) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), nal.begin(), nal.end());
}

// Length-prefixed NAL units to Annex B; none on a zero length, a length past the end or a
// truncated length field.
std::optional<base::Bytes> to_annex_b(const std::vector<std::uint8_t>& data, int length_size,
                                      bool& idr) {
  base::Bytes out;
  out.reserve(data.size() + kSlack);
  const auto field = static_cast<std::size_t>(length_size);
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < field) {
      return std::nullopt;
    }
    std::size_t length = 0;
    for (std::size_t i = 0; i < field; ++i) {
      length = (length << 8) | data[at + i];
    }
    at += field;
    if (length == 0 || length > data.size() - at) {
      return std::nullopt;
    }
    const std::span<const std::uint8_t> nal(data.data() + at, length);
    idr = idr || (nal[0] & 0x1F) == 5;
    append_nal(out, nal);
    at += length;
  }
  return out;
}

bool has_set_of_type(const ParameterSets& p, std::uint8_t type) {
  for (const auto& set : p.sets) {
    if ((set[0] & 0x1F) == type) {
      return true;
    }
  }
  return false;
}

// The microseconds of a presentation time, exact for the times encode sets.
std::optional<std::uint64_t> to_microseconds(vt::Time t) {
  if (t.timescale < 1 || t.value < 0) {
    return std::nullopt;
  }
  __extension__ using Wide = unsigned __int128;
  const Wide us = static_cast<Wide>(t.value) * 1'000'000U / static_cast<unsigned>(t.timescale);
  return static_cast<std::uint64_t>(us);
}

std::optional<EncodedFrame> convert(const Encoder::Context& context,
                                    const vt::SampleBuffer& sample) {
  if (!sample.format || !sample.data) {
    return std::nullopt;
  }
  auto sets = read_parameter_sets(*sample.format);
  if (!sets || sample.data->empty()) {
    return std::nullopt;
  }
  const int size = sets->nal_length_size;
  if (size != 1 && size != 2 && size != 4) {
    return std::nullopt;
  }
  bool idr = false;
  auto units = to_annex_b(*sample.data, size, idr);
  if (!units) {
    return std::nullopt;
  }
  if (idr) {
    if (!has_set_of_type(*sets, 7) || !has_set_of_type(*sets, 8)) {
      return std::nullopt;
    }
    base::Bytes keyframe;
    keyframe.reserve(units->size() + kSlack);
    for (const auto& set : sets->sets) {
      append_nal(keyframe, set);
    }
    keyframe.insert(keyframe.end(), units->begin(), units->end());
    units = std::move(keyframe);
  }
  auto us = to_microseconds(sample.presentation_time);
  if (!us) {
    return std::nullopt;
  }
  return EncodedFrame{std::move(*units), *us, context.width, context.height, idr};
}

}  // namespace

std::string vt_error(vt::OSStatus status) {
  return "vt_error_" + std::to_string(status);
}

base::Result<Encoder> Encoder::create(std::uint32_t width, std::uint32_t height, FrameSink sink) {
  auto context = std::make_unique<Context>(Context{std::move(sink), width, height});
  const vt::EncoderSpecification spec{.require_hardware_accelerated_encoder = true};
  std::shared_ptr<vt::CompressionSession> session;
  const vt::OSStatus created = vt::CompressionSession::create(
      static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), vt::kCodecTypeH264,
      &spec, &Encoder::complete, context.get(), &session);
  if (created != vt::kNoErr) {
    return base::fail(base::Error{vt_error(created), "creating the compression session"});
  }
  Encoder encoder(std::move(context), std::move(session));
  // No B-frames, so output order equals input order.
  const std::pair<vt::Property, vt::PropertyValue> properties[] = {
      {vt::Property::kRealTime, true},
      {vt::Property::kAllowFrameReordering, false},
      {vt::Property::kProfileLevel, vt::ProfileLevel::kH264MainAutoLevel},
  };
  for (const auto& [key, value] : properties) {
    if (const vt::OSStatus st = encoder.session_->set_property(key, value); st != vt::kNoErr) {
      return base::fail(base::Error{vt_error(st), "setting a session property"});
    }
  }
  if (auto rate = encoder.set_rate(kStartBitRate); !rate) {
    return base::fail(rate.error());
  }
  return encoder;
}

base::Status Encoder::encode(mac::vt::PixelBufferRef picture, std::uint64_t timestamp_us) {
  const vt::FrameProperties keyframe{.force_key_frame = true};
  const vt::Time pts{static_cast<std::int64_t>(timestamp_us), 1'000'000};
  const vt::OSStatus st = session_->encode_frame(std::move(picture), pts, vt::Time{1, 30},
                                                 force_keyframe_ ? &keyframe : nullptr);
  if (st != vt::kNoErr) {
    return base::fail(base::Error{vt_error(st), "submitting a frame"});
  }
  force_keyframe_ = false;
  return {};
}

base::Status Encoder::set_rate(std::uint32_t bits_per_second) {
  if (bits_per_second == bit_rate_) {
    return {};
  }
  const vt::OSStatus st = session_->set_property(vt::Property::kAverageBitRate, bits_per_second);
  if (st != vt::kNoErr) {
    return base::fail(base::Error{vt_error(st), "setting the average bit rate"});
  }
  bit_rate_ = bits_per_second;
  return {};
}

void Encoder::complete(void* context, vt::OSStatus status, std::uint32_t info_flags,
                       const vt::SampleBuffer* sample) {
  const auto& ctx = *static_cast<const Context*>(context);
  if (status == vt::kNoErr && (info_flags & vt::kEncodeInfoFrameDropped) != 0) {
    return;
  }
  std::optional<EncodedFrame> frame;
  if (status == vt::kNoErr && sample != nullptr) {
    frame = convert(ctx, *sample);
  }
  if (!frame) {
    ctx.sink(std::string("invalid_encoded_frame"));
    return;
  }
  ctx.sink(std::move(*frame));
}

Encoder::~Encoder() {
  // The session first: its output thread reads the context until invalidate returns.
  if (session_) {
    session_->invalidate();
    session_.reset();
  }
  context_.reset();
}

}  // namespace quillmere::remote_desktop::host
