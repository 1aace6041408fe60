// slate-coffer: the keychain vault of the application bundle. Values pass only through
// standard input and output; every refusal before the keychain is opened is silent.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/fd_io.hpp"
#include "tools/common/caller_check.hpp"
#include "tools/common/keychain.hpp"
#include "tools/slate-coffer/vault.hpp"

namespace {

using quillmere::slate_coffer::Command;
using quillmere::slate_coffer::LINE_BUFFER_BYTES;
using quillmere::slate_coffer::Operation;
using quillmere::slate_coffer::SERVICE;
using quillmere::tools::OSStatus;

constexpr std::string_view TOKEN_PREFIX = QM_SLATE_TOKEN_PREFIX;

int operation_failed(OSStatus status) {
  std::fprintf(stderr, "macOS 石板令牌钥匙串操作失败（%d）\n", static_cast<int>(status));
  return 1;
}

int read_item(const Command& command) {
  base::Bytes data;
  OSStatus status = quillmere::tools::keychain_read(SERVICE, command.account, data);
  if (status == mac::keychain::STATUS_ITEM_NOT_FOUND) {
    return 0;
  }
  if (status != mac::keychain::STATUS_SUCCESS) {
    return operation_failed(status);
  }
  std::string_view value = base::as_text(data);
  int result = 1;
  if (quillmere::slate_coffer::is_value_form(command.mode, value, TOKEN_PREFIX)) {
    const bool written = base::write_all(STDOUT_FILENO, base::as_bytes(value)) &&
                         base::write_all(STDOUT_FILENO, base::as_bytes("\n"));
    result = written ? 0 : 1;
  }
  base::secure_wipe(data);
  return result;
}

// Reads up to the first newline, never more than the buffer holds.
std::size_t read_line(std::array<char, LINE_BUFFER_BYTES>& buffer) {
  std::size_t length = 0;
  while (length < buffer.size() - 1) {
    ssize_t n = ::read(STDIN_FILENO, buffer.data() + length, buffer.size() - 1 - length);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    const std::string_view got(buffer.data() + length, static_cast<std::size_t>(n));
    length += static_cast<std::size_t>(n);
    if (got.find('\n') != std::string_view::npos) {
      break;
    }
  }
  return length;
}

int write_item(const Command& command) {
  std::array<char, LINE_BUFFER_BYTES> buffer{};
  const std::size_t length = read_line(buffer);
  auto value = quillmere::slate_coffer::value_of_line(std::string_view(buffer.data(), length),
                                                      command.mode, TOKEN_PREFIX);
  OSStatus status = mac::keychain::STATUS_PARAM;
  if (value) {
    status = quillmere::tools::keychain_write(SERVICE, command.account, base::as_bytes(*value));
  }
  base::secure_wipe(buffer.data(), buffer.size());
  return status == mac::keychain::STATUS_SUCCESS ? 0 : operation_failed(status);
}

int delete_item(const Command& command) {
  OSStatus status = quillmere::tools::keychain_delete(SERVICE, command.account);
  return status == mac::keychain::STATUS_SUCCESS ? 0 : operation_failed(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string contents;
  if (args.empty() || args.size() > 2 ||
      !quillmere::tools::check_signed_parent("slate-coffer", contents)) {
    return 1;
  }
  auto command = quillmere::slate_coffer::parse_command(args);
  if (!command) {
    return 1;
  }
  if (OSStatus status = quillmere::tools::keychain_initialize();
      status != mac::keychain::STATUS_SUCCESS) {
    std::fprintf(stderr, "macOS 钥匙串初始化失败（%d）\n", static_cast<int>(status));
    return 1;
  }
  switch (command->operation) {
    case Operation::read:
      return read_item(*command);
    case Operation::write:
      return write_item(*command);
    case Operation::remove:
      return delete_item(*command);
    case Operation::unknown:
      return 1;
  }
  return 1;
}
