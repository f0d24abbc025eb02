/*
 * Turns the server's own error values and the virtual machine's open flags into Linux numbers and
 * log text. String and Code both go through Find, which uses the distance from the first
 * enumerator as an index into one table.
 */
#include "common/pkg/grpcfuse/linux/errno.h"

#include <array>

#include "base/format.h"
#include "common/pkg/logger/logger.h"

namespace norvak::grpcfuse::linux {

namespace {

struct Entry {
  const char* name;
  int32_t code;
};
// In the order of the enumeration.
constexpr std::array<Entry, 23> kTable = {{
    {"OK", 0},       {"EACCES", 13},  {"EBUSY", 16},   {"EAGAIN", 11},   {"EINVAL", 22},     {"EIO", 5},
    {"ENOENT", 2},   {"ENOSYS", 38},  {"ENODATA", 61}, {"ENOTDIR", 20},  {"EISDIR", 21},     {"EPERM", 1},
    {"ERANGE", 34},  {"EXDEV", 18},   {"EBADF", 9},    {"ENODEV", 19},   {"EROFS", 30},      {"EEXIST", 17},
    {"ENOTEMPTY", 39}, {"EOPNOTSUPP", 95}, {"ENAMETOOLONG", 36},
    {"EMFILE", 24},  {"ENFILE", 23},
}};

// Widening to 64 bits keeps the subtraction from overflowing. kENOENT is six above kOK and finds
// entry 6, whose code is 2; a bare Linux 2 lands far outside the table and gives null.
const Entry* Find(Errno e) {
  int64_t i = static_cast<int64_t>(e) - INT32_MIN;
  if (i < 0 || i >= static_cast<int64_t>(kTable.size())) return nullptr;
  return &kTable[static_cast<size_t>(i)];
}

}  // namespace

std::string String(Errno e) {
  if (const Entry* entry = Find(e)) return entry->name;
  return base::Sprintf("unrecognised Status code %d", static_cast<int32_t>(e));
}

int32_t Code(Errno e) {
  if (const Entry* entry = Find(e)) return entry->code;
  logger::Component("grpcfuse.linux").Errorf("unable to convert errno %d to Linux, returning EIO", static_cast<int32_t>(e));
  return 5;
}

// Other bits, such as truncate or append, are dropped: 0x203 gives 2.
int32_t OpenFlag::Flag() const {
  int32_t out = Mode() == 3 ? 2 : Mode();
  return out | (value & (kOCreat | kOExcl));
}

std::string OpenFlag::String() const {
  std::string out;
  auto add = [&out](const char* s) {
    if (!out.empty()) out += "|";
    out += s;
  };
  // Access mode 3 adds no name, so 3 alone gives an empty text.
  switch (Mode()) {
    case 0: add("O_RDONLY"); break;
    case 1: add("O_WRONLY"); break;
    case 2: add("O_RDWR"); break;
    default: break;
  }
  if (value & kOCreat) add("O_CREATE");
  if (value & kOExcl) add("O_EXCL");
  return out;
}

}  // namespace norvak::grpcfuse::linux
