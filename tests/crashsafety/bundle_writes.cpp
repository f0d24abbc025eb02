// The diagnostics bundle: a zip written by medicor under the name the user and corehost were
// given, replacing an earlier bundle of that name.

#include <filesystem>

#include "base/process.h"
#include "common/pkg/paths/paths.h"
#include "medicor/bundle.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace gather = diagkit::gather;

std::string BundlePath() { return paths::Home("bundles", "20240229120000.zip"); }

// Entries written by a gatherer of a run.
class entries final : public gather::Gatherer {
 public:
  entries(std::string prefix, int n) : prefix_(std::move(prefix)), n_(n) {}
  void Gather(const base::Context&, gather::ArchiveWriter& w) override {
    for (int i = 0; i < n_; i++) w.WriteString(std::string(3000 + i * 997, 'a' + i % 26), prefix_ + std::to_string(i) + ".txt");
  }
  std::string String() const override { return prefix_; }

 private:
  std::string prefix_;
  int n_;
};

void Write(const std::string& prefix) {
  std::filesystem::create_directories(std::filesystem::path(BundlePath()).parent_path());
  gather::Gatherers list{std::make_shared<entries>(prefix, 2)};
  if (base::Error err = medicor::WriteBundle(base::Context::Background(), BundlePath(), list)) {
    std::fprintf(stderr, "writing the bundle: %s\n", err.Message().c_str());
  }
}

// The names in the bundle as unzip reads them; a file under the bundle's name that is not a
// whole zip reads as broken.
base::Result<std::string> ReadBundle() {
  if (!std::filesystem::exists(BundlePath())) return std::string("<absent>\n");
  base::Command unzip("unzip", {"-Z1", BundlePath()});
  auto [out, err] = unzip.Output();
  if (err) return base::Errorf("the bundle is not a whole zip: %v", err);
  return out;
}

StateWrite Bundle() {
  return {
      .name = "diagnostics bundle written over an earlier one",
      .prepare = [] { Write("old-"); },
      .begin = [] { return [] { Write("new-"); }; },
      .read = ReadBundle,
      .files = [] { return std::vector<std::string>{BundlePath()}; },
      // Entries carry the time they were written: compare what a reader finds, not the bytes.
      .state = [] {
        auto r = ReadBundle();
        return State{r.ok() ? *r : "broken: " + r.error().Message()};
      },
  };
}

}  // namespace

std::vector<StateWrite> BundleWrites() { return {Bundle()}; }

}  // namespace norvak::crashsafety
