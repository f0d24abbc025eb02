// The store's files as any program of the user may have left them: an instance file, "current",
// a default file and an activity file, read through one transaction.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "buildplugin/store/store.h"

namespace {

void put(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::buildplugin::store;
  static const std::string dir = "/tmp/store-fuzz-" + std::to_string(::getpid());
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto s = New(norvak::buildplugin::util::confutil::Config(dir));
  if (!s.ok()) std::abort();
  put(dir + "/instances/fuzz", in);
  put(dir + "/activity/fuzz", in);
  put(dir + "/current", in);
  put(dir + "/defaults/" + keyHash("k"), in);
  {
    auto t = s->Txn();
    if (!t.ok()) std::abort();
    if (auto list = t->first->List(); list.ok()) {
      // What reads is saved in a form that reads back the same.
      for (const auto& ng : *list) {
        auto text = norvak::base::json::Marshal(*ng);
        if (!text.ok()) std::abort();
        NodeGroup again;
        if (norvak::base::json::Unmarshal(*text, again)) std::abort();
        auto twice = norvak::base::json::Marshal(again);
        if (!twice.ok() || *twice != *text) std::abort();
      }
    }
    t->first->Current("k").IgnoreError();
    t->first->Current("other").IgnoreError();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
