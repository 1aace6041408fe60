#pragma once
// Error codes of the helper programs' shared code; a caller outside a bundle is refused with the
// code signing check's own code.

#include "platform/mac/codesign/errors.hpp"

namespace quillmere::tools::errors {

using mac::codesign::errors::kNotInBundle;

}  // namespace quillmere::tools::errors
