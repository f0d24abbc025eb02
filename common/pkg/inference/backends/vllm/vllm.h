// The vLLM back-end: declared, not supported.
#pragma once

#include <memory>

#include "common/pkg/inference/inference.h"

namespace norvak::inference::backends::vllm {

std::shared_ptr<Backend> New();

}  // namespace norvak::inference::backends::vllm
