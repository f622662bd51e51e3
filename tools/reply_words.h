// The daemon's reply line in plain words, and the exit status that goes with it, so a
// person reads what happened and a script can tell done, refused and failed apart.
#pragma once

#include <string>

#include "phone/msg_client.h"

namespace korvane::phonecli {

// Exit statuses of korvane-phone.
inline constexpr int kExitDone = 0;       // typed, approved, armed, disarmed, paired
inline constexpr int kExitRefused = 1;    // a gate or check of the daemon said no
inline constexpr int kExitFailed = 2;     // not delivered, not opened, not typed, not paired
inline constexpr int kExitClipboard = 3;  // not typed, but put on the clipboard instead
inline constexpr int kExitUsage = 64;     // a wrong command line, or nothing to send

struct ReplyOutcome {
  int exitStatus = kExitFailed;
  std::string words;  // one line: "typed", "refused: ...", "failed: ..."
  std::string hint;   // an optional second line with what to try
};

ReplyOutcome describeReply(const phone::Reply& r);

}  // namespace korvane::phonecli
