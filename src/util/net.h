// TCP connections with poll()-based read and write deadlines, a buffered reader that can
// peek, and a listener. Sockets stay blocking; a deadline bounds every wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace korvane {

// The end of a stream reached before any byte of a read ("EOF"), and in the middle of a
// record ("unexpected EOF").
extern const Error errEOF;
extern const Error errUnexpectedEOF;
// A deadline passed; texts read like "read tcp A->B: i/o timeout".
extern const Error errTimeout;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Something bytes can be read from. read() returns 0 only at the end of the stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<std::size_t> read(std::uint8_t* buf, std::size_t n) = 0;
};

// Reads bytes held in memory as a connection would hand them over (tests, tools, the phone's
// frames read back); read() returns 0 at their end. The bytes must outlive the reader.
class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(ByteView data) : data_(data) {}
  Result<std::size_t> read(std::uint8_t* buf, std::size_t n) override;

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

class Conn : public ByteReader {
 public:
  explicit Conn(int fd);  // takes ownership of a connected socket
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<std::size_t> read(std::uint8_t* buf, std::size_t n) override;
  // Writes everything, repeating after partial writes; stops at the first error or a
  // write that makes no progress.
  Status writeAll(ByteView data);
  void close();
  bool closed() const { return fd_ < 0; }
  // Stops further sending: the peer reads the end of the stream.
  void closeWrite();

  void setDeadline(Deadline d) { readDeadline_ = writeDeadline_ = d; }
  void setReadDeadline(Deadline d) { readDeadline_ = d; }
  void setWriteDeadline(Deadline d) { writeDeadline_ = d; }

  const std::string& localAddr() const { return local_; }
  const std::string& remoteAddr() const { return remote_; }
  int fd() const { return fd_; }

  // Whether a read would not wait now: bytes have come, the peer closed, or an error.
  bool readable() const;
  // The error a read or write (`op`: "read", "write") gives when its deadline passes; it
  // `is` errTimeout.
  Error timeoutError(std::string_view op) const;

 private:
  Status waitFor(short events, const Deadline& d, const char* op);
  int fd_;
  std::string local_, remote_;
  Deadline readDeadline_, writeDeadline_;
};

// Connects to host:port (tests, the phone side).
Result<std::unique_ptr<Conn>> dialTcp(const std::string& addr, std::chrono::milliseconds timeout);

// Buffered reading over any ByteReader, with a fixed buffer size.
class BufReader : public ByteReader {
 public:
  BufReader(ByteReader& src, std::size_t size);
  // Wipes the buffer: it may have held a pairing token or other secret text.
  ~BufReader() override;
  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;
  Result<std::size_t> read(std::uint8_t* buf, std::size_t n) override;
  // Waits until `n` bytes are buffered (n <= size), or the stream ends, or an error. The
  // view holds what is there: fewer than n bytes only when the stream ended (errEOF is
  // returned then with nothing consumed).
  Result<std::string_view> peek(std::size_t n);
  // Reads up to and including `delim`. Gives up with `tooLong` once more than `maxLen`
  // bytes have been seen without it (0: no bound). The end of the stream before the
  // delimiter gives errEOF/errUnexpectedEOF.
  Result<std::string> readUntil(char delim, std::size_t maxLen, const Error& tooLong);
  std::size_t buffered() const { return end_ - start_; }

 private:
  Status fillMore();
  ByteReader& src_;
  Bytes buf_;
  std::size_t start_ = 0, end_ = 0;
};

// Reads exactly buf.size() bytes: errEOF when nothing came, errUnexpectedEOF when some did.
Status readFull(ByteReader& r, std::span<std::uint8_t> buf);

// Splits "host:port" ("[v6]:port"); errors read like Go's: "missing port in address".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);
// "host:port", with brackets around an IPv6 host.
std::string joinHostPort(std::string_view host, std::string_view port);

class Listener {
 public:
  explicit Listener(int fd) : fd_(fd) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Waits until a connection arrives, or until `d` passes (errTimeout).
  Result<std::unique_ptr<Conn>> accept(Deadline d = std::nullopt);
  // Takes a connection that is waiting, without waiting for one: null when none is.
  Result<std::unique_ptr<Conn>> acceptWaiting();
  std::string addr() const;  // the bound address, e.g. "127.0.0.1:40123"
  // The listening socket (it does not block), for a caller that waits on it with others.
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Listens for TCP on "host:port"; an empty host listens on every address.
Result<std::unique_ptr<Listener>> listenTcp(const std::string& addr);

}  // namespace korvane
