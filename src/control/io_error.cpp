#include "src/control/io_error.hpp"

#include <cerrno>
#include <cstring>

#include "src/control/errors.hpp"

namespace quillmere::control {
namespace {

const char* errno_kind(int e) {
  switch (e) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ELOOP:
      return "FilesystemLoop";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case EINTR:
      return "Interrupted";
    case EEXIST:
      return "AlreadyExists";
    case EWOULDBLOCK:
      return "WouldBlock";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case ENOSPC:
      return "StorageFull";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case EMLINK:
      return "TooManyLinks";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EXDEV:
      return "CrossesDevices";
    case EBUSY:
      return "ResourceBusy";
    case ENOMEM:
      return "OutOfMemory";
    case ENOTSUP:
      return "Unsupported";
    case EPIPE:
      return "BrokenPipe";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EADDRINUSE:
      return "AddrInUse";
    case ESTALE:
      return "StaleNetworkFileHandle";
    default:
      return "Uncategorized";
  }
}

}  // namespace

std::string error_kind_name(const IoError& error) {
  switch (error.kind) {
    case IoError::Kind::rule:
      return "InvalidInput";
    case IoError::Kind::timed_out:
      return "TimedOut";
    case IoError::Kind::system:
      break;
  }
  return errno_kind(error.errnum);
}

base::Error to_error(const IoError& error) {
  switch (error.kind) {
    case IoError::Kind::rule:
      return {errors::kInvalidParams, "rule"};
    case IoError::Kind::timed_out:
      return {errors::kTimeout, "timed out"};
    case IoError::Kind::system:
      break;
  }
  return {errors::kInternalError, std::strerror(error.errnum)};
}

}  // namespace quillmere::control
