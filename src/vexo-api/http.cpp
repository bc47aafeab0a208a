/*
 * Sends one GET or POST over plain HTTP to a host given as an IP literal and returns either the
 * status and body or the step that failed. Exchange refuses a bad URL or method first, then takes
 * the calling thread's curl handle, builds the header list, sets the options and blocks until the
 * transfer ends. Meanwhile curl calls OnHeader and OnBody, which share one Transfer on Exchange's
 * stack. Exchange reads that Transfer afterwards to tell a failed send from a failed body.
 */
#include "vexo-api/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <string_view>

#include <arpa/inet.h>
#include <curl/curl.h>

namespace vexo::api {
namespace {

// call_once makes threads that arrive during the first initialisation wait for it, so none creates
// a handle before curl's global state is ready.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle per thread: it keeps the thread's connections open between exchanges, and no
// two exchanges ever share it.
class ThreadHandle {
 public:
  ThreadHandle() = default;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle() {
    if (curl_ != nullptr) {
      curl_easy_cleanup(curl_);
    }
  }

  // A handle with every option back at its default; null when curl cannot make one.
  CURL* Fresh() {
    if (curl_ == nullptr) {
      curl_ = curl_easy_init();
    } else {
      // A reset clears the options but keeps live connections and the DNS cache, so POST settings
      // from one exchange cannot reach the next GET.
      curl_easy_reset(curl_);
    }
    return curl_;
  }

 private:
  CURL* curl_ = nullptr;
};

// Owns a curl_slist. curl keeps only the pointer it is given, so this object must outlive
// curl_easy_perform; copying is disabled because two owners would free the same list.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  bool Add(const std::string& line) {
    // A failed append returns null and leaves the old list intact, so list_ is replaced only on
    // success and the destructor still frees the earlier lines.
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) {
      return false;
    }
    list_ = next;
    return true;
  }
  curl_slist* Get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

struct Transfer {
  std::string body;
  std::size_t maxBody = 0;
  bool tooLarge = false;
  // Set once a final (non-1xx) status line and its headers have arrived: a failure after that
  // is a failure to read the body.
  bool headersDone = false;
  long lastStatus = 0;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  // Subtracting avoids overflow in a sum, and cannot wrap because the body never grows past
  // maxBody. With a limit of 10 and 8 bytes held, 2 more fit and 3 are refused.
  if (len > t->maxBody - t->body.size()) {
    t->tooLarge = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  // An exception must not unwind through curl's C frames. Returning 0 aborts the transfer too, but
  // with tooLarge still false, so it is not reported as an oversized body.
  try {
    t->body.append(data, len);
  } catch (...) {
    return 0;
  }
  return len;
}

// curl passes one complete header line per call, status lines included. An interim "HTTP/1.1 100
// Continue" block leaves headersDone false at its blank line; the "HTTP/1.1 200 OK" block after it
// sets it to true.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    long status = 0;
    if (const size_t space = line.find(' '); space != std::string_view::npos) {
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
    }
    t->lastStatus = status;
  } else if (line == "\r\n" || line == "\n") {
    t->headersDone = t->lastStatus >= 200;
  }
  return len;
}

// inet_pton does no name lookup and takes only full dotted quads, so "localhost" and "127.1" both
// fail.
bool IsIPv4(const std::string& text) {
  in_addr addr{};
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool IsIPv6(const std::string& text) {
  in6_addr addr{};
  return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

// The host as written in a URL, or empty when `ip` is not an IP literal.
std::string UrlHost(const std::string& ip) {
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') {
    return IsIPv6(ip.substr(1, ip.size() - 2)) ? ip : std::string();
  }
  if (IsIPv4(ip)) {
    return ip;
  }
  if (IsIPv6(ip)) {
    // Brackets keep the address's colons apart from the one before the port: "::1" becomes
    // "[::1]".
    return "[" + ip + "]";
  }
  return {};
}

// The port in decimal without leading zeros, or 0 when `port` is not a number in 1-65535.
int ParsePort(const std::string& port) {
  // Five digits at most keep the value below 100000, so the int cannot overflow. "00080" gives 80,
  // while "000080" is refused for its length.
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

// Header names compare without regard to case, so "content-type" counts as "Content-Type". The
// casts matter because tolower is undefined for negative char values.
bool HasHeader(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

HttpResponse Fail(HttpStep step, std::string text) {
  HttpResponse response;
  response.failedStep = step;
  response.err = quonkit::Error(std::move(text));
  return response;
}

}  // namespace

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
  // The port is written from the parsed number, so "08090" goes out as 8090.
  return {"http://" + host + ":" + std::to_string(port) + request.path, {}};
}

std::string DescribeRequest(const HttpRequest& request) {
  return request.method + " http://" + request.ip + ":" + request.port + request.path;
}

HttpResponse Exchange(const HttpRequest& request, const HttpOptions& options) {
  auto [url, urlErr] = BuildUrl(request);
  if (urlErr) {
    return Fail(HttpStep::kBuild, urlErr.Text());
  }
  if (request.method != "GET" && request.method != "POST") {
    return Fail(HttpStep::kBuild, "unsupported method \"" + request.method + "\"");
  }
  InitCurlOnce();
  thread_local ThreadHandle handle;
  CURL* curl = handle.Fresh();
  if (curl == nullptr) {
    return Fail(HttpStep::kBuild, "cannot create an HTTP handle");
  }

  HeaderList headers;
  bool headersOk = true;
  for (const auto& [name, value] : request.headers) {
    headersOk = headersOk && headers.Add(name + ": " + value);
  }
  if (request.method == "POST") {
    // curl would add a form Content-Type and an Expect header of its own; the speaker gets
    // exactly the headers asked for.
    if (!HasHeader(request, "Content-Type")) {
      // A name with a colon and no value tells curl to leave that header out instead of sending it
      // empty.
      headersOk = headersOk && headers.Add("Content-Type:");
    }
    headersOk = headersOk && headers.Add("Expect:");
  }
  if (!headersOk) {
    return Fail(HttpStep::kBuild, "cannot build the request headers");
  }

  Transfer transfer;
  transfer.maxBody = options.maxBodyBytes;
  char errorText[CURL_ERROR_SIZE] = {};
  CURLcode set = CURLE_OK;
  // Keeps the first error and skips every option after it. curl_easy_setopt is variadic and
  // converts nothing, so each value must already have the exact type curl expects, hence the casts
  // and the 1L.
  auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) {
      set = curl_easy_setopt(curl, option, value);
    }
  };
  opt(CURLOPT_URL, url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "http");
  opt(CURLOPT_PROXY, "");  // speakers are on the local network; ignore *_proxy variables
  // Keeps curl from using signals for timeouts, which would be unsound with several threads.
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_ERRORBUFFER, errorText);
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
  // Refuses an answer by its declared length before reading the body; OnBody catches those that
  // declare none.
  opt(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBodyBytes));
  opt(CURLOPT_WRITEFUNCTION, &OnBody);
  opt(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  opt(CURLOPT_HEADERFUNCTION, &OnHeader);
  opt(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  opt(CURLOPT_HTTPHEADER, headers.Get());
  if (request.method == "POST") {
    opt(CURLOPT_POST, 1L);
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // curl does not copy the body, so request.body must stay unchanged until the transfer ends.
    // The explicit size lets it contain NUL bytes.
    opt(CURLOPT_POSTFIELDS, request.body.c_str());
  } else {
    opt(CURLOPT_HTTPGET, 1L);
  }
  if (set != CURLE_OK) {
    return Fail(HttpStep::kBuild,
                std::string("cannot build the request: ") + curl_easy_strerror(set));
  }

  const CURLcode code = curl_easy_perform(curl);
  // Leave nothing in the reused handle that points into this call's locals.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  const std::string prefix = request.method + " \"" + url + "\": ";
  if (code != CURLE_OK) {
    const std::string detail = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    // Must come before the general cases, since OnBody's abort otherwise looks like any other
    // write error.
    if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
      return Fail(HttpStep::kBody, prefix + "answer body larger than " +
                                       std::to_string(options.maxBodyBytes) + " bytes");
    }
    // A timeout counts as a send failure even when part of the body has arrived.
    if (code != CURLE_OPERATION_TIMEDOUT && transfer.headersDone) {
      return Fail(HttpStep::kBody, prefix + detail);
    }
    return Fail(HttpStep::kSend, prefix + detail);
  }
  if (!transfer.headersDone) {
    // curl takes a connection closed inside the header block for a complete answer.
    return Fail(HttpStep::kSend, prefix + "connection closed before the end of the answer header");
  }
  HttpResponse response;
  // Any final status is a successful exchange here, 404 and 500 included; callers judge the status
  // themselves.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace vexo::api
