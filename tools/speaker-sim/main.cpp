// speaker-sim: serves one simulated SoundTouch speaker until SIGTERM or SIGINT, for end-to-end
// tests and demos. Prints "listening on A:P" once ready; control endpoints live under /_sim/.
// The push channel listens on port 8080 of the same address unless --no-push is given.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <getopt.h>
#include <signal.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "tools/speaker-sim/speaker_sim.h"

namespace {

constexpr const char* kUsage =
    "usage: speaker-sim [--address A] [--port P] [--device-id D] [--name N] [--mac M]\n"
    "                   [--type T] [--volume V] [--standby] [--push-port P | --no-push]\n";

// Succeeds only if the whole text is a number: from_chars stops at the first foreign character, so
// "80x" parses as 80 but leaves end short of the text's end and is refused. Empty text, a leading
// plus sign and values outside int fail as well.
bool ParseInt(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Runs in a fixed order: parse the options, set up logging, block the signals, start the
// simulator, announce the address, then wait. Usage errors exit with 2, a failed start with 1.
int main(int argc, char** argv) {
  vexo::tools::SpeakerSimOptions options;
  options.port = 8090;
  options.controlEndpoints = true;
  options.logRequests = true;
  options.push = true;
  options.pushPort = 8080;
  // -1 means that no volume was given, so the simulator's own default stays in force.
  int volume = -1;
  bool standby = false;

  // The letters are only the values that getopt_long returns for the switch below; the empty
  // short-option string means "-p" is not accepted. Port and push port differ by case.
  const option longOptions[] = {
      {"address", required_argument, nullptr, 'a'},
      {"port", required_argument, nullptr, 'p'},
      {"device-id", required_argument, nullptr, 'd'},
      {"name", required_argument, nullptr, 'n'},
      {"mac", required_argument, nullptr, 'm'},
      {"type", required_argument, nullptr, 't'},
      {"volume", required_argument, nullptr, 'v'},
      {"standby", no_argument, nullptr, 's'},
      {"push-port", required_argument, nullptr, 'P'},
      {"no-push", no_argument, nullptr, 'N'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  int opt = 0;
  while ((opt = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
    switch (opt) {
      case 'a':
        options.address = optarg;
        break;
      case 'p':
        // 0 is allowed and lets the system choose a free port; the line printed at the end then
        // shows the real one.
        if (!ParseInt(optarg, options.port) || options.port < 0 || options.port > 65535) {
          std::cerr << "speaker-sim: bad port " << optarg << "\n";
          return 2;
        }
        break;
      case 'd':
        options.deviceId = optarg;
        break;
      case 'n':
        options.name = optarg;
        break;
      case 'm':
        options.mac = optarg;
        break;
      case 't':
        options.type = optarg;
        break;
      case 'v':
        if (!ParseInt(optarg, volume) || volume < 0 || volume > 100) {
          std::cerr << "speaker-sim: bad volume " << optarg << "\n";
          return 2;
        }
        break;
      case 's':
        standby = true;
        break;
      case 'P':
        if (!ParseInt(optarg, options.pushPort) || options.pushPort < 0 ||
            options.pushPort > 65535) {
          std::cerr << "speaker-sim: bad push port " << optarg << "\n";
          return 2;
        }
        break;
      case 'N':
        options.push = false;
        break;
      case 'h':
        std::cout << kUsage;
        return 0;
      // getopt_long has already printed what was wrong with the option, so only the usage text is
      // added.
      default:
        std::cerr << kUsage;
        return 2;
    }
  }
  // optind now points at the first argument that is not an option, and none is expected.
  if (optind < argc) {
    std::cerr << kUsage;
    return 2;
  }

  // Logs go to stderr so that a script reading stdout can look for the "listening on" line without
  // log text in between.
  spdlog::set_default_logger(spdlog::stderr_color_mt("speaker-sim"));
  spdlog::set_level(spdlog::level::debug);

  // Blocked before the server threads start, so that they inherit the mask and the signals
  // reach sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  vexo::tools::SpeakerSim sim(options);
  if (volume >= 0) {
    sim.SetVolume(volume);
  }
  // Set before Start, so the starting state is in place when the first client connects and counts
  // as the push channel's baseline instead of a change.
  sim.SetStandby(standby);
  if (quonkit::Error err = sim.Start()) {
    spdlog::error("speaker-sim: {}", err.Text());
    return 1;
  }
  if (options.push) {
    spdlog::info("speaker-sim: push channel on {}:{}", sim.Address(), sim.PushPort());
  }
  // endl flushes, which matters when stdout is a pipe: a waiting script would otherwise not see
  // the line while the process sits in sigwait.
  std::cout << "listening on " << sim.Address() << ":" << sim.Port() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  spdlog::info("speaker-sim: stopping on signal {}", received);
  // Returning destroys sim, whose destructor stops the servers and joins their threads.
  return 0;
}
