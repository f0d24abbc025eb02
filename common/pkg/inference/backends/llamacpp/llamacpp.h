// The llama.cpp back-end: one inference server process per runner, started from the
// installation's resources with its model and a unix socket.
#pragma once

#include <memory>
#include <string>

#include "common/pkg/inference/inference.h"
#include "common/pkg/inference/models/models.h"

namespace norvak::inference::backends::llamacpp {

inline constexpr const char* kName = "llama.cpp";
inline constexpr const char* kProgram = "com.norvak.llama-server";

struct Options {
  // The folder of the server program (default: the installation's resources "bin" folder).
  std::string binDir;
  // How long an interrupted server may take to stop before it is killed.
  base::Duration stopGrace = std::chrono::seconds(10);
  // Where the model's weights are (default: the model manager's lookup).
  std::function<base::Result<std::string>(const std::string& model)> modelPath;
};

std::shared_ptr<Backend> New(std::shared_ptr<models::Manager> modelManager, Options o = {});

// The server program's arguments for a weights file in a mode.
std::vector<std::string> Arguments(const std::string& weights, BackendMode mode);

}  // namespace norvak::inference::backends::llamacpp
