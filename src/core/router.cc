#include "core/router.h"

#include <thread>

#include "logging/logging.h"
#include "util/quote.h"

namespace korvane {

const Error errRouteLineTooLong = Error::sentinel("route line too long");

namespace {

// White space as the preface reader trims it (ASCII space and controls, NEL, NBSP).
bool isSpaceByte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view s) {
  // Unicode spaces that can appear in a line (U+0085, U+00A0) are two bytes in UTF-8.
  for (;;) {
    if (!s.empty() && isSpaceByte(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
    } else if (s.size() >= 2 && s[0] == '\xc2' && (s[1] == '\x85' || s[1] == '\xa0')) {
      s.remove_prefix(2);
    } else {
      break;
    }
  }
  for (;;) {
    if (!s.empty() && isSpaceByte(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
    } else if (s.size() >= 2 && s[s.size() - 2] == '\xc2' &&
               (s.back() == '\x85' || s.back() == '\xa0')) {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  return s;
}

void acceptLoop(std::shared_ptr<Listener> ln, std::shared_ptr<const RouteTable> routes) {
  for (;;) {
    auto conn = ln->accept();
    if (!conn) {
      logf("[net] accept: {}", conn.error());
      continue;
    }
    // One task per connection, for its whole life; there is no limit on their number.
    std::thread([c = std::move(*conn), routes]() mutable { routeConn(std::move(c), *routes); })
        .detach();
  }
}

}  // namespace

preReadConn::preReadConn(std::unique_ptr<Conn> conn, std::unique_ptr<BufReader> reader)
    : conn_(std::move(conn)), reader_(std::move(reader)) {}

Result<std::size_t> preReadConn::read(std::uint8_t* buf, std::size_t n) {
  return reader_->read(buf, n);
}

std::unique_ptr<preReadConn> newPreReadConn(std::unique_ptr<Conn> conn,
                                            std::unique_ptr<BufReader> reader) {
  return std::make_unique<preReadConn>(std::move(conn), std::move(reader));
}

Status startUnifiedListener(const std::string& addr, RouteTable routes) {
  auto ln = listenTcp(addr);
  if (!ln) return fail(wrapf(ln.error(), "listen {}", addr));
  logf("[net] listening on {} (routes: /pair, /msg)", addr);
  std::thread(acceptLoop, std::shared_ptr<Listener>(std::move(*ln)),
              std::make_shared<const RouteTable>(std::move(routes)))
      .detach();
  return {};
}

Result<std::string> readRouteLine(BufReader& r) {
  auto head = r.peek(kPrefaceWord.size());
  if (!head) {
    if (!is(head.error(), errEOF)) return fail(head.error());
  } else if (*head == kPrefaceWord) {
    return r.readUntil('\n', kMaxRouteLine, errRouteLineTooLong);
  }
  return fail(errorf("missing {} preface", quote(kPrefaceWord)));
}

std::string parseRoute(std::string_view line) {
  std::string_view s = trimSpace(line);
  if (s.substr(0, kPrefaceWord.size()) != kPrefaceWord) return "";
  s = trimSpace(s.substr(kPrefaceWord.size()));
  std::size_t end = 0;
  while (end < s.size() && !isSpaceByte(static_cast<unsigned char>(s[end]))) ++end;
  return std::string(s.substr(0, end));
}

void routeConn(std::unique_ptr<Conn> conn, const RouteTable& routes,
               std::chrono::milliseconds prefaceTimeout) {
  conn->setReadDeadline(std::chrono::steady_clock::now() + prefaceTimeout);
  auto reader = std::make_unique<BufReader>(*conn, kRouteReaderSize);
  auto line = readRouteLine(*reader);
  if (!line) {
    logf("[net] reject: missing/invalid route preface: {}", line.error());
    return;  // the connection closes as it goes out of scope; nothing is written
  }
  conn->setReadDeadline(std::nullopt);
  const std::string route = parseRoute(*line);
  const auto it = routes.find(route);
  if (it == routes.end()) {
    logf("[net] reject: unknown route {}", quote(route));
    return;
  }
  // From here on the handler owns the connection and closes it.
  auto pc = newPreReadConn(std::move(conn), std::move(reader));
  if (auto st = it->second.handler(*pc); !st) {
    logf("{} conn error: {}", it->second.logTag, st.error());
  }
}

}  // namespace korvane
