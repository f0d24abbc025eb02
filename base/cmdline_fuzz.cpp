// Command lines as users and scripts type them: arguments separated by NUL bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cmdline.h"
#include "base/panic.h"

namespace {

using namespace norvak::base;

// The loop runs one step past the end to emit the last piece, so the result is never empty: no
// input gives one empty argument, and "a", NUL, NUL, "b" gives "a", "" and "b".
std::vector<std::string> splitArgs(std::string_view in) {
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      args.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

// Every argument that is neither a flag nor a flag's value comes back in its order.
bool isSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  size_t j = 0;
  for (const auto& w : whole) {
    // Taking the earliest match is enough: {"a", "b"} is found in {"a", "-D", "b"}, while {"b",
    // "a"} stops at j = 1 and fails.
    if (j < part.size() && part[j] == w) ++j;
  }
  return j == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = splitArgs(std::string_view(reinterpret_cast<const char*>(data), size));
  // Both styles get the same arguments, with fresh variables and a fresh flag set each time.
  for (auto style : {cmdline::Style::GNU, cmdline::Style::Go}) {
    bool b = false;
    std::string s;
    int64_t n = 0;
    std::vector<std::string> list;
    cmdline::FlagSet fs("fuzz", style);
    fs.BoolVar(&b, "debug", "D", false, "");
    fs.StringVar(&s, "context", "c", "", "");
    fs.IntVar(&n, "count", "n", 0, "");
    fs.StringSliceVar(&list, "host", "H", {}, "");
    if (Error err = fs.Parse(args); !err) {
      // A successful parse may drop flags and their values but must not reorder or invent
      // positional arguments.
      if (!isSubsequence(fs.Args(), args)) ThrowPanic(Error::New("positional arguments out of order"));
    } else if (err.Message().empty()) {
      ThrowPanic(Error::New("an error without a text"));
    }
    (void)fs.FlagUsages();
  }

  cmdline::Command root;
  root.Use = "norvak";
  std::string ctx;
  root.PersistentFlags().StringVar(&ctx, "context", "c", "", "");
  root.SetOut([](std::string_view) {});
  root.SetErr([](std::string_view) {});
  auto sub = std::make_unique<cmdline::Command>();
  sub->Use = "context";
  sub->Args = cmdline::MaximumNArgs(2);
  sub->RunE = [](cmdline::Command&, const std::vector<std::string>&) { return Error(); };
  root.AddCommand(std::move(sub));
  root.SetArgs(args);
  // A returned error is a normal outcome here; this part looks only for crashes.
  root.Execute().IgnoreError();
  return 0;
}
