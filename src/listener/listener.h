// The single TCP listener, the route preface that every connection starts with, and the
// connection wrapper handed to a route's handler.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "listener/conn_registry.h"
#include "util/error.h"
#include "util/net.h"
#include "wire/protocol.h"

namespace korvane {

inline constexpr std::size_t kMaxRouteLine = 1024;
inline constexpr std::size_t kRouteReaderSize = 4096;
inline constexpr std::chrono::seconds kPrefaceTimeout{5};

extern const Error errRouteLineTooLong;  // "route line too long"

// The connection a handler owns once the preface is read: reads come first from the bytes
// buffered behind the preface line, then from the stream; everything else acts on the
// connection itself.
class PreReadConn : public ByteReader {
 public:
  PreReadConn(std::unique_ptr<Conn> conn, std::unique_ptr<BufReader> reader);
  Result<std::size_t> read(std::uint8_t* buf, std::size_t n) override;
  Status write(ByteView data) { return conn_->writeAll(data); }
  void close() { conn_->close(); }
  void closeWrite() { conn_->closeWrite(); }
  const std::string& localAddr() const { return conn_->localAddr(); }
  const std::string& remoteAddr() const { return conn_->remoteAddr(); }
  void setDeadline(Deadline d) { conn_->setDeadline(d); }
  void setReadDeadline(Deadline d) { conn_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) { conn_->setWriteDeadline(d); }

 private:
  std::unique_ptr<Conn> conn_;        // declared first: the reader reads from it
  std::unique_ptr<BufReader> reader_;
};

std::unique_ptr<PreReadConn> newPreReadConn(std::unique_ptr<Conn> conn,
                                            std::unique_ptr<BufReader> reader);

// A route: its handler, and the area tag its errors are logged under ("[msg]").
struct Route {
  std::function<Status(PreReadConn&)> handler;
  std::string logTag;
};
using RouteTable = std::map<std::string, Route, std::less<>>;

// What the listener is told by the entry point.
struct ListenerSettings {
  std::string listenAddr;  // listen_addr
  ConnLimits conns;        // max_connections, max_connections_per_addr
};

// Raises the soft limit on open files to the hard limit ("[net] open file limit: %d", or
// "[net] open file limit: %d (raising it to %d failed: %v)", and start-up goes on), binds
// the address and accepts on a task of its own; connections go to the routes of `routes`
// and every other route word is refused. A connection waits without a thread until its
// first bytes come, and one that sends nothing is refused at the preface deadline.
// Connections beyond the caps are closed (see ConnRegistry), with one log line per burst of
// such closings. `conns` must outlive the listener, which runs until the process ends.
// Returns the address the system bound ("127.0.0.1:60768", "[::1]:60768"), which is what
// a phone can reach. Errors: "listen %s: %w", "listen %s: epoll: %v".
Result<std::string> startUnifiedListener(const ListenerSettings& settings, RouteTable routes,
                                         ConnRegistry& conns);

// Reads the preface of one connection and hands it to its route's handler (or refuses
// it). Runs on the connection's own task. The ticket is the connection's place in the
// registry: until the preface is done the registry may shut the socket down to make room.
void routeConn(std::unique_ptr<Conn> conn, const RouteTable& routes,
               std::chrono::milliseconds prefaceTimeout = kPrefaceTimeout, ConnTicket ticket = {});

// The raw preface line including its line feed.
Result<std::string> readRouteLine(BufReader& r);

// The route word of a preface line, or an empty string.
std::string parseRoute(std::string_view line);

}  // namespace korvane
