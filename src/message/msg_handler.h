// The /msg route: one length-prefixed encrypted frame per connection, acted on and
// answered once: with a reply line (version 3, and any frame that did not open), or with a
// reply frame sealed for the sender (version 4), which also says why in words.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "desktop/notify/notifier.h"
#include "desktop/clipboard.h"
#include "desktop/typing.h"
#include "gates/arm_gate.h"
#include "gates/target_policy.h"
#include "gates/text_check.h"
#include "gates/two_man.h"
#include "listener/listener.h"
#include "message/acceptance.h"
#include "message/frame_open.h"
#include "wire/reply.h"

namespace korvane {

inline constexpr std::chrono::seconds kMsgConnTimeout{10};
inline constexpr std::chrono::seconds kReplyWriteTimeout{2};
// How long an inject message waits for another one's typing before it gives up.
inline constexpr std::chrono::seconds kInjectLockWait{10};

// Who may open the arm window (arm_from): a phone's arm message, `korvane arm` at the
// desktop, or either. With kDesktop a stolen device key cannot choose the moment to type.
enum class ArmFrom { kPhone, kDesktop, kEither };

// The configuration's keys that the /msg route reads, optional ones already resolved to
// their defaults.
struct MsgSettings {
  std::int64_t maxPayloadLen = 4096;           // max_payload_len
  bool twoManEnabled = true;                   // two_man_enabled
  std::int64_t approveWindowMs = 15000;        // approve_window_ms; below one: 15000
  bool approveConsumeOnInject = true;          // approve_consume_on_inject
  std::int64_t armDurationMs = 20000;          // arm_duration_ms
  std::int64_t armMaxDurationMs = 3'600'000;   // arm_max_duration_ms: no arm lasts longer
  bool armConsumeOnInject = true;              // arm_consume_on_inject
  bool allowClipboardWhenDisarmed = false;     // allow_clipboard_when_disarmed
  bool allowClipboardOnInjectFailure = false;  // allow_clipboard_on_inject_failure
  ClipboardSettings clipboard;  // clipboard_clear_after_ms, clipboard_max_pastes
  TextCheckSettings textCheck;
  TargetPolicySettings targetPolicy;
  TypingBackend typingBackend = TypingBackend::kXdotool;  // typing_backend
  ArmFrom armFrom = ArmFrom::kPhone;                      // arm_from
  bool confirmOnDesktop = false;                          // confirm_on_desktop
  bool notify = true;                                     // notify
  std::int64_t maxMessageAgeMs = 30000;                   // max_message_age_ms (version 4)
  bool allowTargetPreview = true;                         // allow_target_preview
};

// Everything the route reads and changes; the daemon object owns all of it.
struct MsgContext {
  const MsgSettings& settings;
  MessageKeys keys;
  ReplayGuard& replay;
  ArmGate& armGate;
  TwoManGate& twoMan;
  // Serialises the gate decisions, the typing, the clipboard fallback and the reply of
  // inject messages across connections. Taken before a gate's own lock, never after.
  std::mutex& injectMu;
  // The request counter: the first /msg connection gets 1.
  std::atomic<std::uint64_t>& reqCounter;
  // Where the desktop is told what happened, and asked (confirm_on_desktop); null: nowhere.
  Notifier* notifier = nullptr;
  // Where refused or untyped secrets go when the configuration allows it; null: nowhere.
  Clipboard* clipboard = nullptr;
};

// Serves one connection; every problem is logged and answered, so it always succeeds.
Status handleMsgConn(MsgContext& ctx, PreReadConn& c);

// Writes the reply as one line within kReplyWriteTimeout; errors are neither returned nor
// logged (the phone has gone, and there is no one else to tell).
void writeReplyLine(PreReadConn& c, const ServerReply& r);

// Every answer to a message that has been read goes through here: sealed for its sender
// when `seal` holds a key (a version 4 frame that opened), else as a reply line. Written
// within kReplyWriteTimeout; write errors are neither returned nor logged. A reply that
// cannot be sealed is logged ("sealing the reply failed: %v") and nothing is written: an
// unsealed answer would be one the phone must not believe.
void writeReply(PreReadConn& c, const ReplySeal& seal, const ServerReply& r);

}  // namespace korvane
