// A history file as the chat prompt reads it, and the walks and completions over its entries.
#include <cstdint>
#include <string_view>

#include "askmate/history/history.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::askmate::history;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = Parse(text);
  const std::string typed = list.empty() ? std::string() : list.front().substr(0, 3);
  Suggestions(typed, list);
  for (int index : {0, static_cast<int>(list.size()) - 1, 7}) {
    Previous(typed, static_cast<int>(typed.size()), index, list);
    Next(typed, 1, index, list);
  }
  return 0;
}
