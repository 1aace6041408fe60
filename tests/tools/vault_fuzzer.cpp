// slate-coffer's arguments and standard input come from whoever starts it.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tools/slate-coffer/vault.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere::slate_coffer;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Up to the first two NUL bytes: arguments; the rest: the line on standard input.
  std::vector<std::string_view> args;
  for (int i = 0; i < 2 && !input.empty(); ++i) {
    std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos) {
      break;
    }
    args.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  auto command = parse_command(args);
  const Mode mode = command ? command->mode : Mode::token;
  auto value = value_of_line(input, mode, "slt_");
  if (value && (value->size() >= LINE_BUFFER_BYTES - 1 || !is_value_form(mode, *value, "slt_"))) {
    __builtin_trap();
  }
  return 0;
}
