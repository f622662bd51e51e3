#include "daemon/settings.h"

#include "control/control_protocol.h"

namespace korvane {

LogSettings logSettingsFrom(const ServerConfig& c) {
  return LogSettings{
      .logFile = c.logFile,
      .logDir = c.logDir,
      .logRotateMb = c.logRotateMb,
      .logKeep = c.logKeep,
      .logStderr = c.logStderr,
      .logRedact = c.logRedact,
  };
}

DaemonSettings settingsFrom(const ServerConfig& c) {
  DaemonSettings s;
  s.listener = ListenerSettings{
      .listenAddr = c.listenAddr,
      .conns =
          ConnLimits{
              .maxConnections =
                  static_cast<std::size_t>(c.maxConnections.value_or(kDefaultMaxConnections)),
              .maxPerAddr = static_cast<std::size_t>(
                  c.maxConnectionsPerAddr.value_or(kDefaultMaxConnectionsPerAddr)),
          },
  };
  s.log = logSettingsFrom(c);
  s.store = StoreSettings{
      .devicesFile = c.devicesFile,
      .serverKeysFile = c.serverKeysFile,
      .requireSealedDeviceStore = c.requireSealedDeviceStore,
      .rotateKyberKeys = c.rotateKyberKeys,
  };
  s.msg = MsgSettings{
      .maxPayloadLen = c.maxPayloadLen,
      .twoManEnabled = boolDeref(c.twoManEnabled, true),
      .approveWindowMs = c.approveWindowMs,
      .approveConsumeOnInject = boolDeref(c.approveConsumeOnInject, true),
      .armDurationMs = c.armDurationMs,
      .armMaxDurationMs = c.armMaxDurationMs.value_or(kArmMaxDurationLimitMs),
      .armConsumeOnInject = boolDeref(c.armConsumeOnInject, true),
      .allowClipboardWhenDisarmed = boolDeref(c.allowClipboardWhenDisarmed, false),
      .allowClipboardOnInjectFailure = boolDeref(c.allowClipboardOnInjectFailure, false),
      .clipboard =
          ClipboardSettings{
              .clearAfterMs = c.clipboardClearAfterMs.value_or(kDefaultClipboardClearAfterMs),
              .maxPastes = c.clipboardMaxPastes,
          },
      .textCheck =
          TextCheckSettings{.maxInjectLen = c.maxInjectLen, .allowNewlines = c.allowNewlines},
      .targetPolicy =
          TargetPolicySettings{
              .enabled = c.targetPolicyEnabled,
              .useBuiltInAllowlist = c.useBuiltInAllowlist,
              .allowedProcessNames = c.allowedProcessNames,
              .allowedWindowTitles = c.allowedWindowTitles,
              .deniedProcessNames = c.deniedProcessNames,
              .deniedWindowTitles = c.deniedWindowTitles,
          },
      .typingBackend = c.typingBackend == kTypingBackendBuiltin ? TypingBackend::kBuiltin
                                                                : TypingBackend::kXdotool,
      .armFrom = c.armFrom == kArmFromDesktop  ? ArmFrom::kDesktop
                 : c.armFrom == kArmFromEither ? ArmFrom::kEither
                                               : ArmFrom::kPhone,
      .confirmOnDesktop = boolDeref(c.confirmOnDesktop, false),
      .notify = boolDeref(c.notify, true),
      .maxMessageAgeMs = c.maxMessageAgeMs.value_or(kDefaultMaxMessageAgeMs),
      .allowTargetPreview = boolDeref(c.allowTargetPreview, true),
  };
  s.pair = PairSettings{
      .rotateDevicePskOnRepair = c.rotateDevicePskOnRepair,
      .pairHelloMaxPerMin = c.pairHelloMaxPerMin,
  };
  s.maxRequestsPerMin = c.maxRequestsPerMin;
  s.controlSocket = resolveControlSocket(c.controlSocket);
  return s;
}

}  // namespace korvane
