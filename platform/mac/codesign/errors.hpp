#pragma once
// Error codes of the bundle seal and the code checks built on it.
//
//   "seal_missing"            the bundle has no seal file
//   "seal_too_large"          the seal file is longer than MAX_SEAL_BYTES
//   "seal_invalid"            the seal file is not a seal (syntax, field, path or digest form)
//   "certificate_invalid"     the team key is not certified by the anchor key
//   "signature_invalid"       the seal is not signed by the certified team key
//   "file_modified"           a sealed file's content or kind differs from the seal
//   "file_missing"            a sealed file is gone
//   "file_unsealed"           the bundle holds a file the seal does not list, or an unsupported
//                             file type
//   "not_in_bundle"           an executable that does not sit in "<bundle>/Contents/MacOS"
//   "requirement_invalid"     a requirement text outside the supported language
//   "requirement_unsatisfied" valid code, but not the code the requirement asks for
//   "key_invalid"             a key or seed of the wrong length or form
//   "io_error"                the file system refused (errno text in the detail)

#include "platform/base/error.hpp"
#include "platform/base/errors.hpp"

namespace mac::codesign::errors {

using base::errors::kIoError;
inline constexpr base::ErrorCode kCertificateInvalid{"certificate_invalid"};
inline constexpr base::ErrorCode kFileMissing{"file_missing"};
inline constexpr base::ErrorCode kFileModified{"file_modified"};
inline constexpr base::ErrorCode kFileUnsealed{"file_unsealed"};
inline constexpr base::ErrorCode kKeyInvalid{"key_invalid"};
inline constexpr base::ErrorCode kNotInBundle{"not_in_bundle"};
inline constexpr base::ErrorCode kRequirementInvalid{"requirement_invalid"};
inline constexpr base::ErrorCode kRequirementUnsatisfied{"requirement_unsatisfied"};
inline constexpr base::ErrorCode kSealInvalid{"seal_invalid"};
inline constexpr base::ErrorCode kSealMissing{"seal_missing"};
inline constexpr base::ErrorCode kSealTooLarge{"seal_too_large"};
inline constexpr base::ErrorCode kSignatureInvalid{"signature_invalid"};

}  // namespace mac::codesign::errors
