// The /msg route: one length-prefixed encrypted frame per connection, acted on and
// answered with one reply line.
#pragma once

#include <cstdint>

#include "core/router.h"

namespace korvane {

inline constexpr std::chrono::seconds kMsgConnTimeout{10};

// Serves one connection; every problem is logged and answered, so it always succeeds.
Status handleMsgConn(PreReadConn& c);

// The next request number (the first /msg connection gets 1).
std::uint64_t nextReqID();

}  // namespace korvane
