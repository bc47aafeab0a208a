// libFuzzer target: any bytes read as the server's answer to the push channel's upgrade request,
// and as a client's upgrade request (the simulated speaker's side). Checks that neither reader
// fails hard, that a complete head never claims more bytes than it was given, that reading a
// prefix of a complete head never completes it, and that a request the server side accepts
// gets an answer the client side accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "push/handshake.h"

namespace {

using vexo::push::HeadState;

constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const vexo::push::ServerAnswer answer = vexo::push::ReadServerAnswer(bytes, kKey, "gabbo");
  if (answer.state == HeadState::kComplete) {
    Check(answer.status == 101);
    Check(answer.headBytes >= 4 && answer.headBytes <= size);
    Check(bytes.substr(answer.headBytes - 4, 4) == "\r\n\r\n");
    Check(
        vexo::push::ReadServerAnswer(bytes.substr(0, answer.headBytes - 1), kKey, "gabbo").state ==
        HeadState::kIncomplete);
  }
  if (answer.state == HeadState::kFailed) {
    Check(static_cast<bool>(answer.err));
  }

  const vexo::push::ClientHello hello = vexo::push::ReadClientRequest(bytes);
  if (hello.state == HeadState::kComplete) {
    Check(hello.headBytes <= size);
    Check(hello.key.size() == 24);
    const std::string reply = vexo::push::WriteServerAnswer(hello.key, "gabbo");
    const vexo::push::ServerAnswer back = vexo::push::ReadServerAnswer(reply, hello.key, "gabbo");
    Check(back.state == HeadState::kComplete && back.headBytes == reply.size());
  }
  return 0;
}
