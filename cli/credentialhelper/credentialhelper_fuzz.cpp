// A credential helper's answers: another program's output.
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/credentialhelper/credentialhelper.h"

namespace {
using namespace norvak::cli::credentialhelper;

// Stands in for a helper process: it ignores its input and returns the fuzzer's bytes with the
// chosen exit result.
struct Answer : Program {
  Answer(std::string out, bool fail) : out_(std::move(out)), fail_(fail) {}
  void Input(std::string) override {}
  norvak::base::Error Output(std::string& out) override {
    out = out_;
    return fail_ ? norvak::base::Error::New("exit status 1") : norvak::base::Error();
  }
  std::string out_;
  bool fail_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  // The same bytes go through both paths: JSON decoding after success, phrase matching and error
  // formatting after failure. Results are dropped, since what is tested is that no answer crashes
  // the client.
  for (bool fail : {false, true}) {
    ProgramFunc p = [&](std::vector<std::string>) -> std::unique_ptr<Program> { return std::make_unique<Answer>(in, fail); };
    Get(p, "reg.example").IgnoreError();
    List(p).IgnoreError();
    Store(p, {"u", "n", "s"}).IgnoreError();
    Erase(p, "reg.example").IgnoreError();
  }
  return 0;
}
