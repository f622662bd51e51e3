// The first thing a pairing peer sends: the hello line, read as handlePairConn reads it
// (bounded line, line ending trimmed), parsed and checked. The input's first byte chooses the
// read size. A hello the checks take is of one version: 1 with a token, 2 without one.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "pairing/pair_exchange.h"
#include "wire/pairing.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz::MemReader mem(ByteView(data + 1, size - 1), data[0] % 23);
  BufReader br(mem, kPairReaderSize);
  auto line = br.readUntil('\n', kPairHelloMaxLine, errHelloLineTooLong);
  if (!line) return 0;
  FUZZ_CHECK(line->size() <= kPairHelloMaxLine && line->back() == '\n');
  std::string_view body = *line;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  auto hello = parsePairHello(body);
  if (hello) {
    auto version = checkPairHello(*hello);
    if (version) {
      FUZZ_CHECK(hello->op == "hello" && hello->v == *version);
      // A token survives only as the exact string the JSON held; version 2 takes none.
      FUZZ_CHECK(*version == kPairHelloV1 ? !hello->token.empty() && hello->hasToken &&
                                                hello->token.size() <= body.size()
                                          : *version == kPairHelloV2 && !hello->hasToken);
    }
  }
  wipeString(*line);
  return 0;
}
