#include "service/entry.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <getopt.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "model/configs.h"
#include "model/states.h"
#include "service/assembly.h"

namespace vexo::service {
namespace {

constexpr int kAbortStatus = 2;

// Start-up failures: the error's text on standard output without a line end, then the reason
// on standard error. Nothing goes through the logger.
int Abort(const quonkit::Error& err, std::string_view reason) {
  std::fputs(err.Text().c_str(), stdout);
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(reason.size()), reason.data());
  return kAbortStatus;
}

std::string ProgramName(int argc, char* argv[]) {
  if (argc < 1 || argv[0] == nullptr) {
    return "vexo-adapter";
  }
  std::string_view name = argv[0];
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return std::string(name);
}

}  // namespace

quonkit::Result<std::string> ParseWorkDir(int argc, char* argv[]) {
  std::string workDir;
  // "+": stop at the first argument that is not an option; ":": report a missing value apart
  // from an unknown option, and let us word the complaint.
  opterr = 0;
  optind = 0;
  for (int opt; (opt = getopt(argc, argv, "+:c:")) != -1;) {
    if (opt == 'c') {
      workDir = optarg;
      continue;
    }
    if (opt == ':') {
      return {
          {},
          quonkit::Error(fmt::format("option needs an argument: -{}", static_cast<char>(optopt)))};
    }
    if (optopt != 0) {
      return {{},
              quonkit::Error(
                  fmt::format("option provided but not defined: -{}", static_cast<char>(optopt)))};
    }
    return {{},
            quonkit::Error(fmt::format("option provided but not defined: {}", argv[optind - 1]))};
  }
  return {std::move(workDir), {}};
}

std::string Usage(const std::string& program) {
  return fmt::format("Usage of {}:\n  -c string\n    \tWork dir\n", program);
}

int Main(int argc, char* argv[]) {
  auto [workDir, argErr] = ParseWorkDir(argc, argv);
  if (argErr) {
    std::fprintf(stderr, "%s\n%s", argErr.Text().c_str(), Usage(ProgramName(argc, argv)).c_str());
    return kAbortStatus;
  }
  if (workDir.empty()) {
    workDir = "./";
  } else {
    std::printf("Work dir  %s\n", workDir.c_str());
    // The service runs until killed; the line must not wait in a pipe's buffer.
    std::fflush(stdout);
  }

  auto [configs, configsErr] = model::NewConfigs(workDir);
  if (configsErr) {
    return Abort(configsErr, "Can't copy config file.");
  }
  auto [states, statesErr] = model::NewStates(workDir);
  if (statesErr) {
    return Abort(statesErr, "Can't copy state file.");
  }
  if (quonkit::Error err = configs.LoadFromFile()) {
    return Abort(err, "Can't load config file.");
  }
  if (quonkit::Error err = states.LoadFromFile()) {
    return Abort(err, "Can't load state file.");
  }
  return RunService(std::move(workDir), std::move(configs), std::move(states));
}

}  // namespace vexo::service
