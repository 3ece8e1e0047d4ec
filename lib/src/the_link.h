// The process-wide link behind the exports. Each platform builds it in its
// own small file from its port and its monotonic clock; nothing but the
// exports reaches it.
#pragma once

#include "link.h"

namespace adq {

Link& TheLink();

}  // namespace adq
