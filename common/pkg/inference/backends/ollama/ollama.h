// The Ollama back-end: each runner relays its socket to the local Ollama server on the
// loopback address, which serves the model names it knows itself. Developers only.
#pragma once

#include <memory>

#include "common/pkg/inference/inference.h"

namespace norvak::inference::backends::ollama {

inline constexpr const char* kName = "ollama";
// The local server's address: fixed, as the server program's own default.
inline constexpr const char* kBaseURL = "http://127.0.0.1:11434";

std::shared_ptr<Backend> New();

}  // namespace norvak::inference::backends::ollama
