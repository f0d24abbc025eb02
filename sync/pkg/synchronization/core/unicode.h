// Names as file systems that decompose Unicode store them, recomposed for comparison.
#pragma once

#include <string>

namespace norvak::sync::core {

// Normalisation form C; the name unchanged when it is not valid UTF-8.
std::string ComposeNFC(const std::string& name);

}  // namespace norvak::sync::core
