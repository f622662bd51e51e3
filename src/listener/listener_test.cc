#include "listener/listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "harness/log_capture.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

struct RouteOutcome {
  std::string log;           // what the router logged
  std::string handled;       // the route a handler saw, and the bytes it read after it
  std::string clientGot;     // what the client received before the connection closed
  std::chrono::milliseconds took{0};
};

// Sends `bytes` to a real loopback listener whose connection goes through routeConn, with
// /msg and /pair routes that record what reaches them.
RouteOutcome route(const std::string& bytes, bool closeAfter = true,
                   std::chrono::milliseconds prefaceTimeout = 2s, bool handlerFails = false) {
  testing::LogCapture logs;
  auto ln = listenTcp("127.0.0.1:0");
  EXPECT_TRUE(ln);
  RouteOutcome out;
  std::mutex mu;
  auto recorder = [&](const char* name) {
    return [&, name](PreReadConn& c) -> Status {
      std::string got;
      std::uint8_t buf[256];
      for (;;) {
        auto n = c.read(buf, sizeof buf);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<char*>(buf), *n);
      }
      std::lock_guard lock(mu);
      out.handled = std::string(name) + ":" + got;
      c.close();
      if (handlerFails) return fail(Error("boom"));
      return {};
    };
  };
  RouteTable routes;
  routes["/msg"] = Route{recorder("/msg"), "[msg]"};
  routes["/pair"] = Route{recorder("/pair"), "[pair]"};
  const std::string addr = (*ln)->addr();
  std::thread server([&] {
    auto c = (*ln)->accept();
    ASSERT_TRUE(c);
    routeConn(std::move(*c), routes, prefaceTimeout);
  });
  const auto start = std::chrono::steady_clock::now();
  auto client = dialTcp(addr, 2s);
  EXPECT_TRUE(client);
  EXPECT_TRUE((*client)->writeAll(asBytes(bytes)));
  if (closeAfter) (*client)->closeWrite();
  (*client)->setReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::uint8_t buf[256];
  for (;;) {
    auto n = (*client)->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.clientGot.append(reinterpret_cast<char*>(buf), *n);
  }
  server.join();
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  out.log = logs.text();
  return out;
}

TEST(Router, AcceptedPrefacesReachTheirHandlerWithTheBufferedBytes) {
  struct Case {
    std::string sent, handled;
  };
  const Case cases[] = {
      {"KORVA/1 /msg\nFRAME-BYTES", "/msg:FRAME-BYTES"},
      {"KORVA/1/msg\n", "/msg:"},
      {"KORVA/1 /msg extra words\nx", "/msg:x"},
      {"KORVA/1 /msg\r\nabc", "/msg:abc"},
      {"KORVA/1\t /pair \n{\"op\":\"hello\"}\n", "/pair:{\"op\":\"hello\"}\n"},
  };
  for (const auto& c : cases) {
    const auto out = route(c.sent);
    EXPECT_EQ(out.handled, c.handled) << c.sent;
    EXPECT_EQ(out.log.find("reject"), std::string::npos) << out.log;
  }
}

TEST(Router, RefusalsAreLoggedAndClosedWithoutAReply) {
  struct Case {
    std::string sent, logLine;
  };
  const Case cases[] = {
      {"KORVA/10 /msg\n", "[net] reject: unknown route \"0\"\n"},
      {"KORVA/1\n", "[net] reject: unknown route \"\"\n"},
      {"KORVA/1 /MSG\n", "[net] reject: unknown route \"/MSG\"\n"},
      {"KORVA/1 /pair/\n", "[net] reject: unknown route \"/pair/\"\n"},
      {"KORVA/1 /pair/bootstrap\n", "[net] reject: unknown route \"/pair/bootstrap\"\n"},
      {"korva/1 /msg\n",
       "[net] reject: missing/invalid route preface: missing \"KORVA/1\" preface\n"},
      {" KORVA/1 /msg\n",
       "[net] reject: missing/invalid route preface: missing \"KORVA/1\" preface\n"},
      {"KORV", "[net] reject: missing/invalid route preface: missing \"KORVA/1\" preface\n"},
      {"", "[net] reject: missing/invalid route preface: missing \"KORVA/1\" preface\n"},
      {"KORVA/1 /msg", "[net] reject: missing/invalid route preface: unexpected EOF\n"},
      {"KORVA/1 " + std::string(1017, 'a') + "\n",
       "[net] reject: missing/invalid route preface: route line too long\n"},
  };
  for (const auto& c : cases) {
    const auto out = route(c.sent);
    EXPECT_NE(out.log.find(c.logLine), std::string::npos) << c.sent.substr(0, 40) << "\n" << out.log;
    EXPECT_EQ(out.handled, "");
    EXPECT_EQ(out.clientGot, "");
  }
}

TEST(Router, LineOfExactly1024BytesIsAccepted) {
  // 7 + 1 + 1015 + line feed = 1024 bytes, the longest preface line allowed.
  const auto out = route("KORVA/1 /msg" + std::string(1024 - 13, ' ') + "\nz");
  EXPECT_EQ(out.handled, "/msg:z") << out.log;
}

TEST(Router, OverlongLineIsRefusedWithoutWaitingForTheDeadline) {
  // The client keeps its side open: the refusal must come from the length bound alone.
  // A deadline far beyond anything a loaded machine needs, so finishing well before it can
  // only mean the length bound did its work.
  const auto out = route("KORVA/1" + std::string(2000, 'x'), /*closeAfter=*/false, 60s);
  EXPECT_NE(out.log.find("route line too long"), std::string::npos) << out.log;
  EXPECT_LT(out.took, 30s);
}

TEST(Router, SilentClientIsRefusedAtTheDeadline) {
  const auto out = route("", /*closeAfter=*/false, 300ms);
  EXPECT_NE(out.log.find("[net] reject: missing/invalid route preface: read tcp "),
            std::string::npos)
      << out.log;
  EXPECT_NE(out.log.find(": i/o timeout\n"), std::string::npos) << out.log;
  EXPECT_GE(out.took, 300ms);
}

TEST(Router, HandlerErrorsAreLoggedUnderTheRouteTag) {
  const auto out = route("KORVA/1 /pair\n", true, 2s, /*handlerFails=*/true);
  EXPECT_NE(out.log.find("[pair] conn error: boom\n"), std::string::npos) << out.log;
}

TEST(Router, ParseRoute) {
  struct Case {
    std::string line, want;
  };
  const Case cases[] = {
      {"KORVA/1 /msg\n", "/msg"},     {"KORVA/1/msg\n", "/msg"},
      {"KORVA/1   /pair  x\r\n", "/pair"}, {"KORVA/1\n", ""},
      {"KORVA/10 /msg\n", "0"},       {"xKORVA/1 /msg\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRoute(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace korvane
