#include "speaker/http.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "speaker/internal/http_answer.h"
#include "utils/header_text.h"
#include "utils/ip_endpoint.h"

namespace vexo::api {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds on what a speaker may send besides the body: a longer head or chunk-size line is not
// something a speaker's web server writes.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxLineBytes = 8 * 1024;
constexpr std::size_t kReadBytes = 16 * 1024;

// The host as written in a URL, or empty when `ip` is not an IP literal.
std::string UrlHost(const std::string& ip) {
  auto ep = utils::ParseIpEndpoint(ip, 0);
  return ep ? ep->host : std::string();
}

// The port in decimal without leading zeros, or 0 when `port` is not a number in 1-65535.
int ParsePort(const std::string& port) {
  if (port.empty() || port.size() > 5) {
    return 0;
  }
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      return 0;
    }
    value = value * 10 + (c - '0');
  }
  return value <= 65535 ? value : 0;
}

// A request line or header that would split into more lines than asked for.
bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != text.npos;
}

bool IsToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' &&
           c != '"' && c != '/' && c != '[' && c != ']' && c != '?' && c != '=' && c != '{' &&
           c != '}' && c != '\\' && c != '@' && c != '<' && c != '>';
  });
}

bool IsPath(std::string_view path) {
  return !path.empty() && path.front() == '/' && std::all_of(path.begin(), path.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '#';
  });
}

// The headers the client writes itself; given ones of the same name are left out.
bool IsOwnHeader(std::string_view name) {
  return utils::SameIgnoringCase(name, "Host") || utils::SameIgnoringCase(name, "Content-Length") ||
         utils::SameIgnoringCase(name, "Connection") ||
         utils::SameIgnoringCase(name, "Transfer-Encoding");
}

// Parses a decimal or hexadecimal count with no sign, no spaces and no overflow.
bool ParseCount(std::string_view text, int base, std::uint64_t& out) {
  if (text.empty() || text.size() > 15) {
    return false;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && utils::LowerAscii(c) >= 'a' && utils::LowerAscii(c) <= 'f') {
      digit = utils::LowerAscii(c) - 'a' + 10;
    }
    if (digit < 0) {
      return false;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  out = value;
  return true;
}

std::string ErrnoText(int code) {
  return std::system_category().message(code);
}

// Closes the socket however the exchange ends.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

// How a wait, read or write ended.
enum class Io { kOk, kClosed, kTimedOut, kFailed, kTooLong, kStopped };

// Wakes every wait on the socket at once: what a stop request does to an exchange in progress.
struct ShutDown {
  int fd;
  void operator()() const { shutdown(fd, SHUT_RDWR); }
};

// One non-blocking connection with a deadline for everything done on it, and a read buffer so
// that the head, chunk lines and body can be taken from it piece by piece.
class Connection {
 public:
  Connection(int fd, Clock::time_point deadline, std::stop_token stop)
      : fd_(fd), deadline_(deadline), stop_(std::move(stop)), wakeOnStop_(stop_, ShutDown{fd}) {}

  int Errno() const { return errno_; }
  bool Stopped() const { return stop_.stop_requested(); }

  // Waits until the socket is ready for `events` or `until` (never later than the deadline).
  Io Wait(short events, Clock::time_point until) {
    until = std::min(until, deadline_);
    while (true) {
      // A stop shuts the socket down, which ends the poll below.
      if (stop_.stop_requested()) {
        return Io::kStopped;
      }
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) {
        return Io::kTimedOut;
      }
      // Round up, so that a wait never spins on a zero time-out before the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd p{fd_.Get(), events, 0};
      const int n = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, 60'000)));
      if (stop_.stop_requested()) {
        return Io::kStopped;
      }
      if (n > 0) {
        return Io::kOk;  // errors and hang-ups show in the read or write that follows
      }
      if (n < 0 && errno != EINTR) {
        errno_ = errno;
        return Io::kFailed;
      }
    }
  }

  Io Connect(const sockaddr* addr, socklen_t len, Clock::time_point until) {
    int rc = connect(fd_.Get(), addr, len);
    if (rc == 0) {
      return Io::kOk;
    }
    // An interrupted non-blocking connect goes on in the background, as one in progress does.
    if (errno != EINPROGRESS && errno != EINTR) {
      errno_ = errno;
      return Io::kFailed;
    }
    if (Io io = Wait(POLLOUT, until); io != Io::kOk) {
      return io;
    }
    int err = 0;
    socklen_t errLen = sizeof(err);
    if (getsockopt(fd_.Get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) {
      err = errno;
    }
    if (err != 0) {
      errno_ = err;
      return Io::kFailed;
    }
    return Io::kOk;
  }

  Io SendAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        errno_ = errno;
        return Io::kFailed;
      }
      if (Io io = Wait(POLLOUT, deadline_); io != Io::kOk) {
        return io;
      }
    }
    return Io::kOk;
  }

  // Appends what the peer sent next to the buffer; kClosed once it has closed its side.
  Io Fill() {
    if (pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    } else if (pos_ >= kReadBytes) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
    const std::size_t had = in_.size();
    in_.resize(had + kReadBytes);
    while (true) {
      const ssize_t n = recv(fd_.Get(), in_.data() + had, kReadBytes, 0);
      if (n > 0) {
        in_.resize(had + static_cast<std::size_t>(n));
        return Io::kOk;
      }
      if (n == 0) {
        in_.resize(had);
        return Io::kClosed;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        errno_ = errno;
        in_.resize(had);
        return Io::kFailed;
      }
      if (Io io = Wait(POLLIN, deadline_); io != Io::kOk) {
        in_.resize(had);
        return io;
      }
    }
  }

  std::size_t Buffered() const { return in_.size() - pos_; }

  // The next line without its line end (CRLF, or a bare LF as lenient servers send).
  Io Line(std::string& line) {
    std::size_t scanned = pos_;
    while (true) {
      const std::size_t end = in_.find('\n', scanned);
      if (end != std::string::npos) {
        if (end - pos_ > kMaxLineBytes) {
          return Io::kTooLong;
        }
        std::size_t stop = end;
        if (stop > pos_ && in_[stop - 1] == '\r') {
          --stop;
        }
        line.assign(in_, pos_, stop - pos_);
        pos_ = end + 1;
        return Io::kOk;
      }
      if (Buffered() > kMaxLineBytes) {
        return Io::kTooLong;
      }
      scanned = in_.size();
      const std::size_t offset = scanned - pos_;
      if (Io io = Fill(); io != Io::kOk) {
        return io;
      }
      scanned = pos_ + offset;  // Fill may have moved the unread bytes to the front
    }
  }

  // Moves the next `count` bytes to the end of `out`.
  Io Take(std::size_t count, std::string& out) {
    while (Buffered() < count) {
      if (Io io = Fill(); io != Io::kOk) {
        return io;
      }
    }
    out.append(in_, pos_, count);
    pos_ += count;
    return Io::kOk;
  }

  // Moves everything buffered to the end of `out`.
  void TakeAll(std::string& out) {
    out.append(in_, pos_, std::string::npos);
    in_.clear();
    pos_ = 0;
  }

 private:
  Fd fd_;
  Clock::time_point deadline_;
  std::stop_token stop_;
  // After fd_: removed (waiting for a callback in progress) before the socket is closed.
  std::stop_callback<ShutDown> wakeOnStop_;
  std::string in_;
  std::size_t pos_ = 0;
  int errno_ = 0;
};

HttpResponse Fail(HttpStep step, std::string text) {
  HttpResponse response;
  response.failedStep = step;
  response.err = quonkit::Error(std::move(text));
  return response;
}

// What the head of an answer says about its body.
struct Head {
  long status = 0;
  bool chunked = false;
  bool hasLength = false;
  std::uint64_t length = 0;
};

// Parses "HTTP/1.1 200 OK"; the reason text may be empty or missing.
bool ParseStatusLine(std::string_view line, long& status) {
  if (line.size() < 12 || !line.starts_with("HTTP/1.") ||
      !std::isdigit(static_cast<unsigned char>(line[7])) || line[8] != ' ') {
    return false;
  }
  const std::string_view code = line.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
      code[0] == '0' || (line.size() > 12 && line[12] != ' ')) {
    return false;
  }
  status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  return true;
}

// Takes one header line into `head`; false when the line is not a header.
bool ParseHeaderLine(std::string_view line, Head& head) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
    return false;
  }
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = utils::TrimBlanks(line.substr(colon + 1));
  if (utils::SameIgnoringCase(name, "Content-Length")) {
    std::uint64_t length = 0;
    if (!ParseCount(value, 10, length) || (head.hasLength && head.length != length)) {
      return false;
    }
    head.hasLength = true;
    head.length = length;
  } else if (utils::SameIgnoringCase(name, "Transfer-Encoding")) {
    // Only the last coding says how the body ends; "gzip, chunked" is still chunked.
    const std::size_t comma = value.rfind(',');
    const std::string_view last =
        utils::TrimBlanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
    head.chunked = utils::SameIgnoringCase(last, "chunked");
  }
  return true;
}

// Everything an exchange needs once the request is known to be well formed.
class Exchanger {
 public:
  Exchanger(const HttpRequest& request, const HttpOptions& options, std::string url)
      : request_(request),
        options_(options),
        prefix_(request.method + " \"" + url + "\": "),
        start_(Clock::now()) {}

  HttpResponse Run(const sockaddr* addr, socklen_t len, int family) {
    const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return Fail(HttpStep::kSend, prefix_ + "cannot open a socket: " + ErrnoText(errno));
    }
    Connection conn(fd, start_ + options_.totalTimeout, options_.stop);

    const auto connectBound = std::min(options_.connectTimeout, options_.totalTimeout);
    if (Io io = conn.Connect(addr, len, start_ + connectBound); io != Io::kOk) {
      if (io == Io::kTimedOut) {
        return Fail(HttpStep::kSend, prefix_ + "no connection within " + Ms(connectBound));
      }
      if (io == Io::kStopped || conn.Stopped()) {
        return Fail(HttpStep::kSend, prefix_ + "stopped");
      }
      return Fail(HttpStep::kSend, prefix_ + "cannot connect: " + ErrnoText(conn.Errno()));
    }
    HttpResponse response = Talk(conn);
    response.connected = true;
    return response;
  }

  // The answer alone, read from the connected socket `fd` (taken over).
  HttpResponse Answer(int fd) {
    Connection conn(fd, start_ + options_.totalTimeout, options_.stop);
    HttpResponse response = ReadAnswer(conn);
    response.connected = true;
    return response;
  }

 private:
  // The exchange once connected.
  HttpResponse Talk(Connection& conn) {
    if (Io io = conn.SendAll(RequestText()); io != Io::kOk) {
      return IoFail(io, conn, HttpStep::kSend, "cannot send the request: ");
    }
    return ReadAnswer(conn);
  }

  HttpResponse ReadAnswer(Connection& conn) {
    Head head;
    if (HttpResponse failed = ReadHead(conn, head); failed.failedStep != HttpStep::kNone) {
      return failed;
    }
    HttpResponse response;
    response.status = head.status;
    if (HttpResponse failed = ReadBody(conn, head, response.body);
        failed.failedStep != HttpStep::kNone) {
      return failed;
    }
    return response;
  }

  std::string Ms(std::chrono::milliseconds ms) const { return std::to_string(ms.count()) + " ms"; }

  std::string RequestText() const {
    std::string text = request_.method + " " + request_.path +
                       " HTTP/1.1\r\nHost: " + UrlHost(request_.ip) + ":" +
                       std::to_string(ParsePort(request_.port)) + "\r\n";
    for (const auto& [name, value] : request_.headers) {
      if (!IsOwnHeader(name)) {
        text += name + ": " + value + "\r\n";
      }
    }
    if (request_.method == "POST") {
      text += "Content-Length: " + std::to_string(request_.body.size()) + "\r\n";
    }
    // One exchange per connection: no state is carried between exchanges or threads.
    text += "Connection: close\r\n\r\n";
    text += request_.body;
    return text;
  }

  // A failed read or write: the time-out is a send failure at any step, as the callers count it.
  HttpResponse IoFail(Io io, const Connection& conn, HttpStep step, const std::string& what) const {
    // A stop that came between two waits shows as a broken pipe or a closed connection.
    if (conn.Stopped()) {
      io = Io::kStopped;
    }
    switch (io) {
      case Io::kTimedOut:
        return Fail(HttpStep::kSend,
                    prefix_ + "no complete answer within " + Ms(options_.totalTimeout));
      case Io::kStopped:
        return Fail(HttpStep::kSend, prefix_ + "stopped");
      case Io::kFailed:
        return Fail(step, prefix_ + what + ErrnoText(conn.Errno()));
      case Io::kClosed:
        return Fail(step, prefix_ + what + "connection closed by the speaker");
      case Io::kTooLong:
        return Fail(step, prefix_ + what + "more than " + std::to_string(kMaxHeadBytes) +
                              " bytes of header or a line longer than " +
                              std::to_string(kMaxLineBytes) + " bytes");
      case Io::kOk:
        break;
    }
    return Fail(step, prefix_ + what);
  }

  HttpResponse ReadHead(Connection& conn, Head& head) const {
    std::size_t headBytes = 0;
    std::string line;
    auto next = [&]() {
      const Io io = conn.Line(line);
      headBytes += line.size() + 2;
      return io == Io::kOk && headBytes > kMaxHeadBytes ? Io::kTooLong : io;
    };
    // Interim 1xx answers come before the real one and are skipped.
    do {
      head = Head{};
      if (Io io = next(); io != Io::kOk) {
        return IoFail(io, conn, HttpStep::kSend, "no answer: ");
      }
      if (!ParseStatusLine(line, head.status)) {
        return Fail(HttpStep::kSend, prefix_ + "malformed status line \"" + Printable(line) + "\"");
      }
      while (true) {
        if (Io io = next(); io != Io::kOk) {
          return IoFail(io, conn, HttpStep::kSend, "answer header cut off: ");
        }
        if (line.empty()) {
          break;
        }
        if (!ParseHeaderLine(line, head)) {
          return Fail(HttpStep::kSend,
                      prefix_ + "malformed answer header \"" + Printable(line) + "\"");
        }
      }
    } while (head.status < 200);
    return {};
  }

  HttpResponse ReadBody(Connection& conn, const Head& head, std::string& body) const {
    const std::size_t limit = options_.maxBodyBytes;
    if (head.status == 204 || head.status == 304) {
      return {};
    }
    if (head.chunked) {
      return ReadChunks(conn, body);
    }
    if (head.hasLength) {
      if (head.length > limit) {
        return TooLarge();
      }
      const auto length = static_cast<std::size_t>(head.length);
      body.reserve(length);
      if (Io io = conn.Take(length, body); io != Io::kOk) {
        return IoFail(io, conn, HttpStep::kBody,
                      "body cut off before " + std::to_string(length) + " bytes: ");
      }
      return {};
    }
    // No length given: the body ends when the speaker closes the connection.
    while (true) {
      if (conn.Buffered() > limit - body.size()) {
        body.clear();
        return TooLarge();
      }
      conn.TakeAll(body);
      const Io io = conn.Fill();
      if (io == Io::kClosed) {
        return {};
      }
      if (io != Io::kOk) {
        body.clear();
        return IoFail(io, conn, HttpStep::kBody, "cannot read the body: ");
      }
    }
  }

  HttpResponse ReadChunks(Connection& conn, std::string& body) const {
    std::string line;
    while (true) {
      if (Io io = conn.Line(line); io != Io::kOk) {
        return ChunkFail(io, conn, body);
      }
      // "1a2;name=value": the size, then extensions that carry nothing for us.
      const std::string_view sizeText =
          utils::TrimBlanks(std::string_view(line).substr(0, line.find(';')));
      std::uint64_t size = 0;
      if (!ParseCount(sizeText, 16, size)) {
        body.clear();
        return Fail(HttpStep::kBody, prefix_ + "malformed chunk size \"" + Printable(line) + "\"");
      }
      if (size == 0) {
        break;
      }
      if (size > options_.maxBodyBytes - body.size()) {
        body.clear();
        return TooLarge();
      }
      if (Io io = conn.Take(static_cast<std::size_t>(size), body); io != Io::kOk) {
        return ChunkFail(io, conn, body);
      }
      if (Io io = conn.Line(line); io != Io::kOk) {
        return ChunkFail(io, conn, body);
      }
      if (!line.empty()) {
        body.clear();
        return Fail(HttpStep::kBody, prefix_ + "chunk longer than its size");
      }
    }
    // Trailer fields end with an empty line; their content is not used.
    do {
      if (Io io = conn.Line(line); io != Io::kOk) {
        return ChunkFail(io, conn, body);
      }
    } while (!line.empty());
    return {};
  }

  HttpResponse ChunkFail(Io io, const Connection& conn, std::string& body) const {
    body.clear();
    return IoFail(io, conn, HttpStep::kBody, "chunked body cut off: ");
  }

  HttpResponse TooLarge() const {
    return Fail(HttpStep::kBody, prefix_ + "answer body larger than " +
                                     std::to_string(options_.maxBodyBytes) + " bytes");
  }

  // A line from the speaker as an error text may quote it: short and without control bytes.
  static std::string Printable(std::string_view line) {
    std::string text(line.substr(0, 60));
    for (char& c : text) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x7f) {
        c = '?';
      }
    }
    return line.size() > 60 ? text + "..." : text;
  }

  const HttpRequest& request_;
  const HttpOptions& options_;
  const std::string prefix_;
  const Clock::time_point start_;
};

HttpResponse ExchangeOnce(const HttpRequest& request, const HttpOptions& options) {
  auto [url, urlErr] = BuildUrl(request);
  if (urlErr) {
    return Fail(HttpStep::kBuild, urlErr.Text());
  }
  if (request.method != "GET" && request.method != "POST") {
    return Fail(HttpStep::kBuild, "unsupported method \"" + request.method + "\"");
  }
  if (!IsPath(request.path)) {
    return Fail(HttpStep::kBuild, "invalid path \"" + request.path + "\"");
  }
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name) || HasLineBreak(value)) {
      return Fail(HttpStep::kBuild, "invalid request header \"" + name + "\"");
    }
  }

  const auto port = static_cast<std::uint16_t>(ParsePort(request.port));
  Exchanger exchanger(request, options, url);
  // BuildUrl has accepted the address.
  const utils::IpEndpoint ep = *utils::ParseIpEndpoint(request.ip, port);
  return exchanger.Run(reinterpret_cast<const sockaddr*>(&ep.addr), ep.len, ep.addr.ss_family);
}

}  // namespace

namespace internal {

HttpResponse ReadAnswer(int fd, const HttpOptions& options) {
  const HttpRequest request{.method = "GET", .ip = "127.0.0.1", .port = "8090", .path = "/info"};
  Exchanger exchanger(request, options, "http://127.0.0.1:8090/info");
  return exchanger.Answer(fd);
}

}  // namespace internal

quonkit::Result<std::string> BuildUrl(const HttpRequest& request) {
  const std::string raw = "http://" + request.ip + ":" + request.port + request.path;
  const std::string host = UrlHost(request.ip);
  if (host.empty()) {
    return {{}, quonkit::Error("parse \"" + raw + "\": host is not an IP address literal")};
  }
  const int port = ParsePort(request.port);
  if (port == 0) {
    return {{}, quonkit::Error("parse \"" + raw + "\": invalid port \"" + request.port + "\"")};
  }
  return {"http://" + host + ":" + std::to_string(port) + request.path, {}};
}

std::string DescribeRequest(const HttpRequest& request) {
  return request.method + " http://" + request.ip + ":" + request.port + request.path;
}

HttpResponse Exchange(const HttpRequest& request, const HttpOptions& options) {
  HttpResponse response = ExchangeOnce(request, options);
  if (options.observe) {
    options.observe(response);
  }
  return response;
}

}  // namespace vexo::api
