#include "platform/framework/function_table.hpp"

namespace framework {

std::string argument_error_text(std::string_view label, std::string_view arg,
                                std::string_view detail) {
  std::string out;
  out.reserve(label.size() + arg.size() + detail.size() + 6);
  out.append(label).append(": `").append(arg).append("`: ").append(detail);
  return out;
}

}  // namespace framework
