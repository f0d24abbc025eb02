// Prompts and pipe answers of any shape: classification and decoding never fail but with an
// error, and an accepted host-key answer is "yes" or "no".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/cmd/credbeacon/askpass/askpass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::credbeacon::askpass;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto prompt = Classify(parseArgs({"credbeacon", text}));
  if (prompt.question == Question::None && (!prompt.subject.empty() || !prompt.fingerprint.empty())) std::abort();
  for (Question q : {Question::Username, Question::Password, Question::Passphrase, Question::AcceptHostKey}) {
    auto answer = DecodeAnswer(q, text);
    if (q == Question::AcceptHostKey && answer.ok() && *answer != "yes" && *answer != "no") std::abort();
  }
  return 0;
}
