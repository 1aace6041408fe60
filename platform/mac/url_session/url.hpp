#pragma once
// URL sessions take the shared absolute-URL value.

#include "platform/base/url.hpp"

namespace mac::url {

using Url = base::Url;
using base::percent_decode;

}  // namespace mac::url
