// Resident memory of an idle process, plain (no define), with libssl mapped (PROBE_SSL), or with
// libwebsockets loaded and a client context created (PROBE_LWS). Prints VmRSS in kB.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(PROBE_SSL)
#include <openssl/ssl.h>
#elif defined(PROBE_LWS)
#include <libwebsockets.h>
#endif

namespace {

long RssKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  long kb = -1;
  while (f != nullptr && std::fgets(line, sizeof(line), f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) {
      kb = std::atol(line + 6);
    }
  }
  if (f != nullptr) {
    std::fclose(f);
  }
  return kb;
}

#if defined(PROBE_LWS)
int Callback(lws*, lws_callback_reasons, void*, void*, size_t) {
  return 0;
}
#endif

}  // namespace

int main() {
#if defined(PROBE_SSL)
  // Referenced so that the link keeps the library, not initialised (libmosquitto does not
  // initialise it until TLS is used).
  std::printf("ssl %s ", OpenSSL_version(OPENSSL_VERSION));
#elif defined(PROBE_LWS)
  static const lws_protocols kProtocols[] = {{"gabbo", Callback, 0, 4096, 0, nullptr, 0},
                                             {nullptr, nullptr, 0, 0, 0, nullptr, 0}};
  lws_set_log_level(LLL_ERR, nullptr);
  lws_context_creation_info info{};
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = kProtocols;
  lws_context* context = lws_create_context(&info);
  for (int i = 0; i < 3; ++i) {
    lws_service(context, 0);
  }
  std::printf("lws context %s ", context != nullptr ? "created" : "FAILED");
#endif
  std::printf("rss_kb=%ld\n", RssKb());
  return 0;
}
