#include "src/remote_desktop/wire_message.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "platform/base/uuid.hpp"
#include "src/private_link/channel_frame.hpp"
#include "src/private_link/operation_allow_list.hpp"
#include "src/remote_desktop/errors.hpp"
#include "src/remote_desktop/messages_json.hpp"

namespace quillmere::remote_desktop::wire {
namespace {

namespace pl = quillmere::private_link;

constexpr std::string_view kPrefix = "remote.";
constexpr std::string_view kInputOperation = "remote.input";
constexpr std::string_view kDisplaysOperation = "remote.displays";

struct Outgoing {
  std::string operation;
  base::Json params;
};

base::Result<Outgoing> outgoing(Message message) {
  if (auto* control = std::get_if<Message::Control>(&message.body)) {
    base::Json params = to_json(control->control);
    std::string kind = params["kind"].get<std::string>();
    params.erase("kind");
    return Outgoing{std::string(kPrefix) + kind, std::move(params)};
  }
  if (auto* input = std::get_if<Message::Input>(&message.body)) {
    if (!valid_input(input->event)) {
      return base::fail(errors::kInvalidInput);
    }
    return Outgoing{std::string(kInputOperation), to_json(input->event)};
  }
  auto& displays = std::get<Message::Displays>(message.body).displays;
  base::Json list = base::Json::array();
  for (const auto& display : displays) {
    if (!std::isfinite(display.scale)) {
      return base::fail(errors::kInvalidDisplay);
    }
    list.push_back(to_json(display));
  }
  base::Json params = base::Json::object();
  params["displays"] = std::move(list);
  return Outgoing{std::string(kDisplaysOperation), std::move(params)};
}

struct Incoming {
  std::string_view operation;
  const base::Json* payload = nullptr;
};

std::optional<Incoming> incoming(const pl::ChannelFrame& frame) {
  if (const auto* request = std::get_if<pl::Request>(&frame.body)) {
    if (request->version != 1) {
      return std::nullopt;
    }
    return Incoming{request->operation, &request->params};
  }
  if (const auto* event = std::get_if<pl::Event>(&frame.body)) {
    if (event->version != 1) {
      return std::nullopt;
    }
    return Incoming{event->event_type, &event->payload};
  }
  if (const auto* response = std::get_if<pl::Response>(&frame.body)) {
    if (response->version != 1 || !response->ok || !response->result ||
        response->result->is_null()) {
      return std::nullopt;
    }
    std::string_view id = response->request_id;
    return Incoming{id.substr(0, id.find(':')), &*response->result};
  }
  return std::nullopt;
}

std::optional<Message> read_displays(const base::Json& payload) {
  if (!payload.is_object()) {
    return std::nullopt;
  }
  auto it = payload.find("displays");
  if (it == payload.end() || !it->is_array()) {
    return std::nullopt;
  }
  Message::Displays displays;
  for (const auto& entry : *it) {
    auto display = display_info_from_json(entry);
    if (!display) {
      return std::nullopt;
    }
    displays.displays.push_back(std::move(*display));
  }
  return Message{std::move(displays)};
}

}  // namespace

bool valid_input(const InputEvent& event) {
  if (std::holds_alternative<PointerMove>(event)) {
    return false;
  }
  if (const auto* button = std::get_if<Button>(&event)) {
    return std::isfinite(button->x) && std::isfinite(button->y);
  }
  if (const auto* scroll = std::get_if<Scroll>(&event)) {
    return std::isfinite(scroll->dx) && std::isfinite(scroll->dy);
  }
  return true;
}

base::Result<base::Bytes> Message::encode(Message message) {
  auto out = outgoing(std::move(message));
  if (!out) {
    return base::fail(std::move(out.error()));
  }
  if (auto allowed = pl::validate_operation_for_project(out->operation, pl::kRemoteDesktopProject);
      !allowed) {
    return base::fail(std::move(allowed.error()));
  }
  auto uuid = base::generate_uuid_v4();
  if (!uuid) {
    return base::fail(std::move(uuid.error()));
  }
  pl::Request request;
  request.version = 1;
  request.request_id = out->operation + ":" + *uuid;
  request.operation = std::move(out->operation);
  request.params = std::move(out->params);
  auto text = pl::ChannelFrame{std::move(request)}.serialize();
  if (!text) {
    return base::fail(errors::kFrameEncodeFailed, text.error().detail);
  }
  if (text->size() > kMaxFrameBytes) {
    return base::fail(errors::kFrameTooLarge, std::to_string(text->size()) + " bytes");
  }
  return std::move(*text);
}

std::optional<Message> Message::decode(std::string_view text) {
  if (text.size() > kMaxFrameBytes) {
    return std::nullopt;
  }
  auto frame = pl::ChannelFrame::deserialize(text);
  if (!frame) {
    return std::nullopt;
  }
  auto in = incoming(*frame);
  if (!in || !pl::validate_operation_for_project(in->operation, pl::kRemoteDesktopProject)) {
    return std::nullopt;
  }
  const base::Json& payload = *in->payload;
  if (in->operation == kInputOperation) {
    auto event = input_event_from_json(payload);
    if (!event || !valid_input(*event)) {
      return std::nullopt;
    }
    return Message{Input{std::move(*event)}};
  }
  if (in->operation == kDisplaysOperation) {
    return read_displays(payload);
  }
  if (in->operation.size() < kPrefix.size() || in->operation.substr(0, kPrefix.size()) != kPrefix ||
      !payload.is_object()) {
    return std::nullopt;
  }
  // The operation names the kind; a "kind" the sender put in the params does not count.
  base::Json object = payload;
  object["kind"] = std::string(in->operation.substr(kPrefix.size()));
  auto control = remote_control_from_json(object);
  if (!control) {
    return std::nullopt;
  }
  return Message{Control{std::move(*control)}};
}

}  // namespace quillmere::remote_desktop::wire
