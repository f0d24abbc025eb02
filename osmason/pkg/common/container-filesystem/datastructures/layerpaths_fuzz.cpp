// Layer trees built from any paths a layer's listing may hold (whiteouts, opaque markers, "..",
// doubled slashes, empty names), merged and read back: nothing crashes, and a merged image reads
// no path that its layers never named.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/filepath.h"
#include "osmason/pkg/common/container-filesystem/datastructures/datastructures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ds = norvak::osmason::common::containerfs::datastructures;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Layers are separated by empty lines; a line "-path" removes, "?path" only reads.
  std::vector<ds::Layer> layers(1);
  std::vector<std::string> reads;
  for (const std::string& line : norvak::base::Split(text, "\n")) {
    if (line.empty()) {
      if (layers.size() < 8) layers.emplace_back();
    } else if (line[0] == '-') {
      layers.back().RemovePath(line.substr(1));
    } else if (line[0] == '?') {
      reads.push_back(line.substr(1));
    } else {
      ds::ImageFileInfo f;
      f.Path = line;
      f.info.Name = norvak::platform::Base(line);
      layers.back().AddFile(std::move(f));
      reads.push_back(line);
    }
  }
  auto image = ds::NewImage(std::move(layers), {});
  if (!image.ok()) std::abort();
  for (const std::string& r : reads) {
    for (const ds::ImageFileInfo& f : (*image)->ReadPath(r)) {
      if (!f.Path.empty() && text.find(f.Path) == std::string::npos) {
        std::fprintf(stderr, "reading %s gave %s, a path no layer named\n", r.c_str(), f.Path.c_str());
        std::abort();
      }
    }
  }
  return 0;
}
