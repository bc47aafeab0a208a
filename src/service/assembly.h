// The running service: everything built after the configuration and state files are loaded.
// The entry point hands the work folder and both loaded records over and the service owns them
// from then on.
#pragma once

#include <string>

#include "model/configs.h"
#include "model/states.h"

namespace vexo::service {

// Builds and runs the service in the calling thread; returns the process's exit status.
int RunService(std::string workDir, model::Configs configs, model::States states);

}  // namespace vexo::service
