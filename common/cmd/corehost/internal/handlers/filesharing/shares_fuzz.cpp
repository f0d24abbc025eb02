// A folder a caller asks to share, turned into the form the settings keep.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "common/pkg/backend/filesharing/filesharing.h"
#include "common/pkg/pathcontroller/pathcontroller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvak::backend::filesharing::Share share;
  if (norvak::base::json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), share)) return 0;
  norvak::pathcontroller::DesktopPathController pc(
      {}, [] { return norvak::base::Result<norvak::pathcontroller::Settings>(norvak::pathcontroller::Settings{{R"(C:\Users\u)"}}); },
      nullptr);
  auto server = pc.GetServerPath("", share.Directory);
  if (!server.ok()) return 0;
  // What is stored is already in its final form.
  auto again = pc.GetServerPath("", *server);
  if (!again.ok() || *again != *server) std::abort();
  pc.Approve(*server).IgnoreError();
  return 0;
}
