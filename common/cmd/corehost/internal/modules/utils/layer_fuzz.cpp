// Module layers as a registry may serve them: a layer unpacks within its byte budget, or fails
// with an error, whatever its gzip stream or tar entries hold. The first byte picks raw input
// for the gzip reader or input that is compressed first, so that tar entries are reached too.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/cmd/corehost/internal/modules/utils/extract.h"

namespace {

constexpr int64_t kBudget = 1 << 20;
int64_t unpacked = 0;

int removeOne(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
int addSize(const char*, const struct stat* st, int flag, struct FTW*) {
  if (flag == FTW_F && S_ISREG(st->st_mode)) unpacked += st->st_size;
  return 0;
}

std::string gzip(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak;
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) bytes = gzip(bytes);
  char tmpl[] = "/tmp/layer-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  const std::string root = std::string(tmpl) + "/root";
  auto body = httpclient::StringBody(bytes);
  int64_t budget = kBudget;
  corehost::modules::utils::UnpackLayer(*body, root, &budget, "sha256:fuzz").IgnoreError();
  unpacked = 0;
  ::nftw(tmpl, addSize, 16, FTW_PHYS);
  ::nftw(tmpl, removeOne, 16, FTW_DEPTH | FTW_PHYS);
  if (unpacked > kBudget) __builtin_trap();
  return 0;
}
