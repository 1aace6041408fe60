#pragma once
// `UiControlNative`: the JavaScript class of the control feature: the policy file, the control
// socket server and its request traffic, native inspection and actions, window recordings and
// window screenshots. Bodies convert and check their arguments, then answer from the control
// fake in headless runs or hand the work to the server, the policy store or the window code.

#include "platform/framework/conversions.hpp"
#include "platform/framework/function_table.hpp"
#include "src/control/files.hpp"

namespace quillmere::control {

framework::ClassEntry ui_control_class();

// startServer's options: an object with string bundleId and appVersion and an optional string
// token (null and undefined count as absent). The detail names the first problem.
framework::Converted<ControlOptions> control_options_from_value(const framework::Value& v);

// A token given to startServer: exactly 64 characters 0-9, a-f, A-F.
bool is_hex_token(std::string_view token);

}  // namespace quillmere::control

namespace framework {
template <>
struct ArgKind<quillmere::control::ControlOptions> {
  static Converted<quillmere::control::ControlOptions> convert(const Value& v) {
    return quillmere::control::control_options_from_value(v);
  }
};
}  // namespace framework
