// libFuzzer target: any bytes as a speaker's HTTP answer, read as an exchange reads one (status
// line, headers, a body by length, chunks or up to the close). Checks that reading never fails
// hard, that a success has a real status and a body within the limit, and that a failure names
// its step and carries no body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <sys/socket.h>
#include <unistd.h>

#include "speaker/internal/http_answer.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// The whole answer waits in the socket before the read starts, so it must fit the socket's
// buffer (about 200 KiB); run with -max_len below that.
constexpr std::size_t kMaxInput = 128 * 1024;
// Small, so that the fuzzer reaches the body limit.
constexpr std::size_t kMaxBody = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) {
    return 0;
  }
  int fds[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = write(fds[0], data + sent, size - sent);
    Check(n > 0);
    sent += static_cast<std::size_t>(n);
  }
  shutdown(fds[0], SHUT_WR);

  vexo::api::HttpOptions options;
  options.totalTimeout = std::chrono::seconds(5);
  options.maxBodyBytes = kMaxBody;
  const vexo::api::HttpResponse r = vexo::api::internal::ReadAnswer(fds[1], options);
  close(fds[0]);

  Check(r.connected);
  if (!r.err) {
    Check(r.failedStep == vexo::api::HttpStep::kNone);
    Check(r.status >= 200 && r.status <= 999);
    Check(r.body.size() <= kMaxBody);
  } else {
    Check(r.failedStep == vexo::api::HttpStep::kSend || r.failedStep == vexo::api::HttpStep::kBody);
    Check(r.body.empty());
    Check(r.status == 0);
  }
  return 0;
}
