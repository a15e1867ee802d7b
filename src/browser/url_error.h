#pragma once
// The one failure type of the browser tunnel and the loopback gateway; it lives with the protocol so that
// the transport fails with it too.
#include "protocol/url_error.h"

namespace vexa::browser {

using protocol::caseName;
using protocol::URLError;
using protocol::URLErrorCode;

}  // namespace vexa::browser
