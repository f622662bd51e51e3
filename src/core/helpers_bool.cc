#include "core/config.h"

namespace korvane {

bool boolDeref(const OptBool& v, bool def) { return v.has_value() ? *v : def; }

}  // namespace korvane
