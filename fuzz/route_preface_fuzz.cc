// The route preface: the first bytes any peer on the network can send. The first input
// byte chooses how many bytes each read hands over (0: as many as asked), the rest is the
// stream. Besides "no crash", the outcome is checked against a plain restatement of the
// rule: the stream must start with the preface word and hold a line feed within the first
// kMaxRouteLine bytes, and the bytes behind the line must still be readable, in order.
#include <cstdint>
#include <string>

#include "listener/listener.h"
#include "fuzz_support.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 19;
  const ByteView stream(data + 1, size - 1);
  const std::string_view text = asText(stream);

  fuzz::MemReader mem(stream, chunk);
  BufReader br(mem, kRouteReaderSize);
  auto line = readRouteLine(br);

  const std::size_t nl = text.find('\n');
  const bool shouldPass =
      text.starts_with(kPrefaceWord) && nl != std::string_view::npos && nl < kMaxRouteLine;
  FUZZ_CHECK(line.has_value() == shouldPass);
  if (line) {
    FUZZ_CHECK(*line == text.substr(0, nl + 1));
    // What a handler reads next is exactly what followed the line.
    std::string rest;
    std::uint8_t buf[512];
    for (;;) {
      auto n = br.read(buf, sizeof buf);
      FUZZ_CHECK(n.has_value());
      if (*n == 0) break;
      rest.append(reinterpret_cast<const char*>(buf), *n);
    }
    FUZZ_CHECK(rest == text.substr(nl + 1));
    const std::string route = parseRoute(*line);
    FUZZ_CHECK(route.find_first_of(" \t\r\n") == std::string::npos);
    FUZZ_CHECK(line->find(route) != std::string::npos);
  }
  // The route word of arbitrary text, as the router would see a malformed line.
  const std::string any = parseRoute(text);
  FUZZ_CHECK(any.size() <= text.size());
  return 0;
}
