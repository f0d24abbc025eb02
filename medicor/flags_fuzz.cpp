// medicor's options on any command line (words separated by NUL bytes): the two-stage parse
// never crashes, and the words it leaves are a tail of those it was given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "medicor/command.h"

namespace {

bool isTail(const std::vector<std::string>& rest, const std::vector<std::string>& args) {
  if (rest.size() > args.size()) return false;
  return std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string word;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      args.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  args.push_back(word);
  norvak::medicor::Options o;
  auto global = norvak::medicor::GlobalFlags(o);
  if (global->Parse(args)) return 0;
  const auto rest = global->Args();
  if (!isTail(rest, args)) std::abort();
  if (rest.empty()) return 0;
  std::unique_ptr<norvak::base::cmdline::FlagSet> command;
  if (rest[0] == "gather") command = norvak::medicor::GatherFlags(o);
  if (rest[0] == "upload") command = norvak::medicor::UploadFlags(o);
  if (!command) return 0;
  const std::vector<std::string> words(rest.begin() + 1, rest.end());
  if (command->Parse(words)) return 0;
  if (!isTail(command->Args(), words)) std::abort();
  return 0;
}
