// Writes the seed corpora under fuzz/corpus/<target>/: a handful of small, real inputs per
// harness. The message seeds are real frames for the harnesses' fixed server key and device,
// built with the phone library, so they open. Run it again after the fixed world changes:
//   korvane_fuzz_seeds <repo>/fuzz/corpus
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/aead.h"
#include "fuzz_support.h"
#include "message/replay_journal.h"
#include "phone/msg_client.h"
#include "util/encoding.h"
#include "wire/message_frame.h"
#include "wire/pairing.h"
#include "wire/protocol.h"
#include "wire/reply.h"

using namespace korvane;

namespace {

std::filesystem::path root;

void put(const std::string& target, const std::string& name, std::string_view bytes) {
  const auto dir = root / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), bytes.size());
}
void put(const std::string& target, const std::string& name, const Bytes& b) {
  put(target, name, asText(b));
}

std::string be64(std::int64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

std::string frameText(std::string_view id, std::uint8_t type, std::string_view payload) {
  return std::string(asText(encodeInnerFrame(id, type, asBytes(payload))));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  root = argv[1];
  fuzz::setUpMessageWorld();

  put("route_preface", "msg", std::string("\0KORVA/1 /msg\n\x00\x10", 16));
  put("route_preface", "pair_chunked", std::string("\x03KORVA/1 /pair\n{\"op\":\"hello\"}\n"));
  put("route_preface", "spaces_crlf", std::string("\x01KORVA/1   /msg  extra\r\n"));
  put("route_preface", "http", std::string("\x00GET / HTTP/1.1\r\nHost: x\r\n\r\n", 28));
  put("route_preface", "no_newline", std::string("\x05KORVA/1 /msg"));
  put("route_preface", "long", std::string("\x07KORVA/1 ") + std::string(1100, 'a') + "\n");

  put("message_frame", "inject", frameText("dev-a", kMsgInject, "hunter2"));
  put("message_frame", "approve", frameText("dev-a", kMsgApprove, ""));
  put("message_frame", "arm", frameText("ios-0123456789abcdef", kMsgArm, ""));
  put("message_frame", "disarm", frameText("d", kMsgDisarm, ""));
  put("message_frame", "bad_type", frameText("dev-a", 9, "x"));
  std::string cut = frameText("dev-a", kMsgInject, "password");
  put("message_frame", "truncated", cut.substr(0, cut.size() - 3));

  phone::Credentials cred;
  cred.deviceId = std::string(fuzz::kDeviceId);
  cred.deviceKey = SecretBytes(fuzz::fixedDeviceKey());
  cred.serverPub = Bytes(fuzz::fixedServerPub().begin(), fuzz::fixedServerPub().end());
  phone::FrameOptions fo;
  fo.timestamp = fuzz::kFixedNow;
  fo.nonce = std::array<std::uint8_t, 24>{7};
  fo.kemRandomness = std::array<std::uint8_t, 32>{42};
  const struct {
    const char* name;
    std::uint8_t type;
    std::string_view payload;
  } msgs[] = {{"inject", kMsgInject, "correct horse"}, {"approve", kMsgApprove, ""},
              {"arm", kMsgArm, ""}, {"disarm", kMsgDisarm, ""}};
  for (const auto& m : msgs) {
    auto f = phone::buildOuterFrame(cred, m.type, asBytes(m.payload), fo);
    if (!f) return 1;
    put("outer_frame", m.name, *f);
  }
  phone::Credentials stranger = cred;
  stranger.deviceId = "not-paired";
  if (auto f = phone::buildOuterFrame(stranger, kMsgApprove, {}, fo)) {
    put("outer_frame", "unknown_device", *f);
  }

  // Version 4: every type, a window-bound approve, and a version 3 frame beside them.
  {
    phone::Credentials cred4 = cred;
    cred4.msgVersion = kOuterVersionV4;
    const struct {
      const char* name;
      std::uint8_t type;
      std::string payload;
    } msgs4[] = {{"inject", kMsgInject, "correct horse"},
                 {"approve", kMsgApprove, ""},
                 {"approve_window", kMsgApprove, approvePayloadForWindow(std::string(32, 'c'))},
                 {"arm", kMsgArm, R"({"ms":5000})"},
                 {"disarm", kMsgDisarm, ""},
                 {"look", kMsgLook, ""}};
    for (const auto& m : msgs4) {
      auto f = phone::buildOuterFrame(cred4, m.type, asBytes(m.payload), fo);
      if (!f) return 1;
      put("outer_frame_v4", m.name, *f);
    }
    if (auto f = phone::buildOuterFrame(cred, kMsgLook, {}, fo))
      put("outer_frame_v4", "v3_look", *f);
  }

  const std::string now = be64(fuzz::kFixedNow);
  const std::string id(fuzz::kDeviceId);
  put("sealed_message_v4", "look", now + frameText(id, kMsgLook, ""));
  put("sealed_message_v4", "approve_window",
      now + frameText(id, kMsgApprove, approvePayloadForWindow("0123456789abcdef")));
  put("sealed_message_v4", "approve_bad_payload",
      now + frameText(id, kMsgApprove, "{\"window\":7}"));
  put("sealed_message_v4", "inject_edge",
      be64(fuzz::kFixedNow - 30) + frameText(id, kMsgInject, "pw"));
  put("sealed_message_v4", "too_old", be64(fuzz::kFixedNow - 31) + frameText(id, kMsgArm, ""));
  put("sealed_message_v4", "type_six", now + frameText(id, 6, ""));

  {
    ServerReply r = makeReply(3, kStatusDone, kStageLook, kReasonOK, "focused window");
    r.tsUnix = fuzz::kFixedNow;
    r.look = LookResult{.known = true, .app = "firefox", .title = "Bank", .window = "ab"};
    const std::string record = encodeSealedReplyRecord(r);
    put("reply_frame", "record_look", std::string("\x00\x01") + record);
    ServerReply f =
        makeReply(4, kStatusInjectFailed, kStageInject, kReasonInternalError, "inject failed");
    f.tsUnix = fuzz::kFixedNow;
    f.detail = "focus moved after 3 of 12 characters";
    put("reply_frame", "record_failure", std::string("\x00\x01") + encodeSealedReplyRecord(f));
    put("reply_frame", "record_v1", std::string("\x00\x01") + encodeReplyLine(f));
    put("reply_frame", "line_chunked", std::string("\x03\x00") + encodeReplyLine(f));
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 24> nonce{}, replyNonce{};
    key.fill(9);
    auto frame = sealReplyFrame(r, key, nonce, replyNonce);
    if (!frame) return 1;
    put("reply_frame", "frame_other_key", std::string("\x00\x00") + std::string(asText(*frame)));
  }

  put("pair_ack", "ok", std::string("\x01") + pairAckRecord("ios-0123456789abcdef", kPairHelloV4));
  put("pair_ack", "version_1", std::string("\x01") + pairAckRecord("ios-0123456789abcdef"));
  put("pair_ack", "empty_id", std::string("\x01") + R"({"device_id":"","op":"ok","v":4})");
  put("pair_ack", "raw", std::string("\x00") + std::string(80, 'a'));
  put("sealed_message", "inject", now + frameText(id, kMsgInject, "hunter2"));
  put("sealed_message", "approve", now + frameText(id, kMsgApprove, ""));
  put("sealed_message", "arm_future_edge", be64(fuzz::kFixedNow + 120) + frameText(id, kMsgArm, ""));
  put("sealed_message", "too_old", be64(fuzz::kFixedNow - 301) + frameText(id, kMsgDisarm, ""));
  put("sealed_message", "other_id", now + frameText("dev-b", kMsgInject, "x"));
  put("sealed_message", "timestamp_only", now);

  put("pair_hello", "hello", std::string("\x00{\"op\":\"hello\",\"v\":1,\"token\":\"AAECAwQFBgcICQoLDA0ODw\"}\n"));
  put("pair_hello", "crlf_chunked", std::string("\x02{\"OP\":\"hello\",\"V\":1,\"Token\":\"x\"}\r\n"));
  put("pair_hello", "null", std::string("\x00null\n"));
  put("pair_hello", "wrong_type", std::string("\x01{\"op\":\"hello\",\"v\":\"1\",\"token\":7}\n"));
  put("pair_hello", "no_newline", std::string("\x00{\"op\":\"hello\"}"));
  put("pair_hello", "hello_v2", std::string("\0{\"op\":\"hello\",\"v\":2}\n", 22));
  put("pair_hello", "hello_v2_token",
      std::string("\x03{\"op\":\"hello\",\"v\":2,\"TOKEN\":\"\"}\r\n"));

  put("pair_register", "register",
      R"({"op":"register","v":1,"device_id":"phone-1","device_key_hex":")" +
          std::string(64, 'a') + "\"}");
  put("pair_register", "assigned_id", R"({"op":"register","v":1,"device_id":"","device_key_hex":""})");
  put("pair_register", "extra_keys", R"({"op":"register","v":1,"x":[1,2,{"y":null}],"DEVICE_ID":"a"})");
  put("pair_register", "array", "[1,2,3]");
  put("pair_register", "bad_utf8", "{\"op\":\"\xff\xfe\",\"v\":1e400}");

  {
    Bytes f = {0};
    const std::size_t ctLen = 1088;
    f.push_back(ctLen >> 8);
    f.push_back(ctLen & 0xff);
    for (std::size_t i = 0; i < ctLen + aead::kNonceSize + 60; ++i) f.push_back(i * 31 & 0xff);
    put("pair_frame", "register_size", f);
    put("pair_frame", "small_chunks", Bytes{3, 0, 4, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9,
                                            9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
    put("pair_frame", "zero_len", Bytes{0, 0, 0});
    put("pair_frame", "short_tag", Bytes{0, 0, 1, 5, 1, 2, 3});
  }

  put("config", "yaml_example", std::string("\x01") +
          "listen_addr: \"127.0.0.1:60768\"\nmax_requests_per_min: 60\nlog_redact: true\n"
          "allowed_process_names: [\"xterm\", \"firefox\"]\narm_duration_ms: 30000\n");
  put("config", "json", std::string("\x00") +
          R"({"listen_addr":"0.0.0.0:1","two_man_enabled":false,"denied_window_titles":["x"]})");
  put("config", "yaml_wrong_type", std::string("\x01") + "max_payload_len: [1, 2]\n");
  put("config", "json_empty", std::string("\x00"));
  put("config", "yaml_anchors", std::string("\x01") + "a: &x [1,2]\nb: *x\nlog_keep: 3\n");

  const std::string plain =
      R"({"devices":[{"id":"dev-a","key_hex":")" + std::string(64, 'b') + R"("}]})";
  put("devices_file", "plaintext", "\x00" + plain);
  put("devices_file", "sealed_inner", "\x01" + plain);
  put("devices_file", "sealed_required", "\x03" + plain);
  put("devices_file", "plaintext_required", "\x02" + plain);
  put("devices_file", "null_list", std::string("\x00{\"devices\":null}"));
  put("devices_file", "bad_hex",
      std::string("\x00{\"devices\":[{\"id\":\"x\",\"key_hex\":\"zz\"},null]}"));

  put("redact", "token", "2025/03/14 09:15:02.123456 [pair] hello token=abcdef012345 from x\n");
  put("redact", "blob", "[keys] kyber=" + std::string(200, 'Q') + "\n");
  put("redact", "empty_hint_first", "password= then password=hunter2; Token=x&key_hex=00ff\n");
  put("redact", "mixed", "aead=\"x\" pass=(y) secret=[z] bypass=q\xc3\xa9\n");

  // Journals as the harness's clock (1 800 000 000) reads them: fresh, old and future
  // records, a torn tail, a damaged checksum, a wrong header and version.
  auto rec = [](std::string id, std::uint8_t n, std::int64_t ts) {
    JournalEntry e{.deviceId = std::move(id), .ts = ts, .acceptedAt = ts};
    e.nonce.fill(n);
    return encodeJournalRecord(e);
  };
  constexpr std::int64_t kJournalNow = 1'800'000'000;
  const std::string two = encodeJournalHeader() + rec("dev-a", 1, kJournalNow - 10) +
                          rec("ios-0123456789abcdef", 2, kJournalNow + 100);
  put("replay_journal", "header_only", encodeJournalHeader());
  put("replay_journal", "two_fresh", two);
  put("replay_journal", "old_and_fresh",
      encodeJournalHeader() + rec("dev-a", 3, kJournalNow - 301) + rec("dev-b", 4, kJournalNow));
  put("replay_journal", "torn_tail", two + rec("dev-b", 5, kJournalNow).substr(0, 20));
  std::string damaged = two;
  damaged[damaged.size() - 1] ^= 0x40;
  put("replay_journal", "bad_checksum", damaged);
  put("replay_journal", "long_id",
      encodeJournalHeader() + rec(std::string(255, 'z'), 6, kJournalNow));
  put("replay_journal", "wrong_magic", "{\"devices\":[]}\n");
  put("replay_journal", "wrong_version", std::string("KVRJ\0\0\0\x07", 8) + two.substr(8));
  return 0;
}
