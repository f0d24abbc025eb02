#include "base/stack_symbols.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/no_destructor.h"

namespace norvak::base::detail {

namespace {

bool ReadAt(int fd, void* buf, size_t len, off_t off) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::pread(fd, p, len, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
    off += n;
  }
  return true;
}

// The NUL-terminated string at off, read no further than end.
std::string ReadName(int fd, off_t off, off_t end) {
  std::string name;
  char buf[512];
  while (off < end) {
    size_t want = std::min(sizeof buf, static_cast<size_t>(end - off));
    ssize_t n = ::pread(fd, buf, want, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (const void* nul = std::memchr(buf, 0, static_cast<size_t>(n))) {
      name.append(buf, static_cast<const char*>(nul) - buf);
      return name;
    }
    name.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return name;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Fills names[i] for the module-relative addresses at[i] from the module's .symtab: one pass
// over the table in blocks, so a stack of many addresses costs one read of it.
void FromSymbolTable(const std::string& path, const std::vector<std::pair<uintptr_t, size_t>>& at,
                     std::vector<std::string>& names) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return;
  Elf64_Ehdr eh;
  if (!ReadAt(fd.get(), &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0) {
    return;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!ReadAt(fd.get(), sections.data(), sections.size() * sizeof(Elf64_Shdr), static_cast<off_t>(eh.e_shoff))) return;
  auto symtab = std::find_if(sections.begin(), sections.end(), [&](const Elf64_Shdr& s) {
    return s.sh_type == SHT_SYMTAB && s.sh_link < sections.size() && s.sh_entsize == sizeof(Elf64_Sym);
  });
  if (symtab == sections.end()) return;
  const Elf64_Shdr& strtab = sections[symtab->sh_link];

  // at is sorted by address: each symbol finds the addresses it covers by a binary search.
  std::vector<uint64_t> bestSize(at.size(), UINT64_MAX);
  std::vector<uint32_t> bestName(at.size(), 0);
  constexpr size_t kBlock = 4096;
  std::vector<Elf64_Sym> block(kBlock);
  const size_t count = symtab->sh_size / sizeof(Elf64_Sym);
  for (size_t first = 0; first < count; first += kBlock) {
    size_t n = std::min(kBlock, count - first);
    if (!ReadAt(fd.get(), block.data(), n * sizeof(Elf64_Sym), static_cast<off_t>(symtab->sh_offset + first * sizeof(Elf64_Sym)))) {
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      const Elf64_Sym& s = block[i];
      if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF || s.st_size == 0) continue;
      auto it = std::lower_bound(at.begin(), at.end(), std::pair<uintptr_t, size_t>{s.st_value, 0});
      for (; it != at.end() && it->first < s.st_value + s.st_size; ++it) {
        size_t k = static_cast<size_t>(it - at.begin());
        if (s.st_size < bestSize[k]) {
          bestSize[k] = s.st_size;
          bestName[k] = s.st_name;
        }
      }
    }
  }
  const auto end = static_cast<off_t>(strtab.sh_offset + strtab.sh_size);
  for (size_t k = 0; k < at.size(); ++k) {
    if (bestSize[k] == UINT64_MAX) continue;
    names[at[k].second] = ReadName(fd.get(), static_cast<off_t>(strtab.sh_offset + bestName[k]), end);
  }
}

// Names found so far, by address: a program takes the same few stacks again and again.
struct Known {
  static constexpr size_t kMax = 8192;
  std::mutex mu;
  std::unordered_map<uintptr_t, std::string> names;

  static Known& Get() {
    static NoDestructor<Known> k;  // tasks may take stacks during exit
    return *k;
  }
};

}  // namespace

std::vector<std::string> SymbolNames(const std::vector<uintptr_t>& addrs) {
  std::vector<std::string> out(addrs.size());
  std::vector<size_t> missing;
  auto& known = Known::Get();
  {
    std::lock_guard lock(known.mu);
    for (size_t i = 0; i < addrs.size(); ++i) {
      if (auto it = known.names.find(addrs[i]); it != known.names.end()) {
        out[i] = it->second;
      } else {
        missing.push_back(i);
      }
    }
  }
  if (missing.empty()) return out;
  // The dynamic symbol tables (what the loader keeps mapped anyway) first; the files' full
  // tables, by module, for the rest: functions private to a module are only there.
  std::map<std::string, std::vector<std::pair<uintptr_t, size_t>>> byModule;
  for (size_t i : missing) {
    Dl_info info{};
    link_map* module = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(addrs[i]), &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0 ||
        module == nullptr) {
      continue;
    }
    if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
      out[i] = info.dli_sname;
      continue;
    }
    // The program itself has no name in the loader's list.
    std::string path = module->l_name != nullptr && module->l_name[0] != '\0' ? module->l_name : "/proc/self/exe";
    byModule[path].emplace_back(addrs[i] - module->l_addr, i);
  }
  for (auto& [path, at] : byModule) {
    std::sort(at.begin(), at.end());
    FromSymbolTable(path, at, out);
  }
  std::lock_guard lock(known.mu);
  if (known.names.size() + missing.size() > Known::kMax) known.names.clear();
  for (size_t i : missing) known.names.emplace(addrs[i], out[i]);
  return out;
}

}  // namespace norvak::base::detail
