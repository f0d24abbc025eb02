// An archive a user imports into a volume, or a container's files an image import reads:
// whatever it holds, its cleaning ends, and what it writes is an archive that cleans again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/cmd/corehost/internal/volumebackup/importarchive.h"

namespace {

// A file of memory, by a path the archive library opens, or by its descriptor.
struct memFile {
  int fd = ::memfd_create("import", MFD_CLOEXEC);
  ~memFile() { ::close(fd); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using norvak::corehost::volumebackup::CleanImportArchive;
  memFile in, out, again, folder, cleaned;
  if (in.fd < 0 || out.fd < 0 || again.fd < 0 || folder.fd < 0 || cleaned.fd < 0) abort();
  if (::write(in.fd, data, size) != static_cast<ssize_t>(size)) abort();
  auto exported = norvak::httpclient::StringBody(std::string(reinterpret_cast<const char*>(data), size));
  if (!norvak::corehost::volumebackup::ExtractExportedFolder(*exported, "volume-data", folder.path()) &&
      !CleanImportArchive(folder.path(), cleaned.fd, "").ok())
    abort();
  auto left = CleanImportArchive(in.path(), out.fd, "volume-data");
  if (!left.ok()) return 0;
  if (!CleanImportArchive(out.path(), again.fd, "").ok()) abort();
  return 0;
}
