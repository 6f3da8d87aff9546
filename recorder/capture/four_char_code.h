#pragma once
// Four-character codes as the capture engine uses them: codec types, property classes and ids.
#include "platform/media/bytes.h"

namespace capture {

using platform::media::fourCC;
using platform::media::fourCCString;

}  // namespace capture
