#include "osmason/pkg/common/mountinfo/mountinfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::osmason::common::mountinfo {

namespace {

int Number(const std::string& s) {
  // A field that is not a number gives 0.
  int v = 0;
  return std::sscanf(s.c_str(), "%d", &v) == 1 ? v : 0;
}

bool Octal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

base::Result<std::string> unescape(std::string_view path) {
  if (path.find('\\') == std::string_view::npos) return std::string(path);
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '\\') {
      out.push_back(path[i]);
      continue;
    }
    if (path.size() - i < 4) return base::Errorf("bad escape sequence %q: too short", std::string(path.substr(i)));
    for (size_t k = 1; k <= 3; ++k) {
      if (!Octal(path[i + k])) return base::Errorf("bad escape sequence %q: not a digit", std::string(path.substr(i, 3)));
    }
    int v = (path[i + 1] - '0') * 64 + (path[i + 2] - '0') * 8 + (path[i + 3] - '0');
    out.push_back(static_cast<char>(v & 0xff));
    i += 3;
  }
  return out;
}

base::Result<std::vector<Info>> GetMountsFromReader(std::istream& in, const FilterFunc& filter) {
  std::vector<Info> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) return base::Error::New("bufio.Scanner: token too long");
    auto fields = base::Split(line, " ");
    size_t n = fields.size();
    if (n < 10) return base::Errorf("parsing '%s' failed: not enough fields (%d)", line, n);
    // The separator lies between the optional fields and the last three.
    size_t sep = 0;
    for (size_t i = n - 4; i >= 6; --i) {
      if (fields[i] == "-") {
        sep = i;
        break;
      }
    }
    if (sep == 0) return base::Errorf("parsing '%s' failed: missing - separator", line);
    Info p;
    auto mp = unescape(fields[4]);
    if (!mp) return base::Errorf("parsing '%s' failed: mount point: %w", line, mp.error());
    p.Mountpoint = *mp;
    auto fstype = unescape(fields[sep + 1]);
    if (!fstype) return base::Errorf("parsing '%s' failed: fstype: %w", line, fstype.error());
    p.FSType = *fstype;
    auto source = unescape(fields[sep + 2]);
    if (!source) return base::Errorf("parsing '%s' failed: source: %w", line, source.error());
    p.Source = *source;
    p.VFSOptions = fields[sep + 3];
    p.ID = Number(fields[0]);
    p.Parent = Number(fields[1]);
    auto mm = base::Split(fields[2], ":");
    if (mm.size() != 2) return base::Errorf("parsing '%s' failed: unexpected major:minor pair %s", line, base::Sprint(mm));
    p.Major = Number(mm[0]);
    p.Minor = Number(mm[1]);
    auto root = unescape(fields[3]);
    if (!root) return base::Errorf("parsing '%s' failed: root: %w", line, root.error());
    p.Root = *root;
    p.Options = fields[5];
    p.Optional = base::Join(std::vector<std::string>(fields.begin() + 6, fields.begin() + static_cast<long>(sep)), " ");
    if (filter) {
      auto [skip, stop] = filter(p);
      if (!skip) out.push_back(std::move(p));
      if (stop) break;
    } else {
      out.push_back(std::move(p));
    }
  }
  if (in.bad()) return base::Error::New("reading the mount table failed");
  return out;
}

base::Result<std::vector<Info>> parseMountTable(const FilterFunc& filter) {
  static const bool thread_self = [] {
    struct stat st {};
    return ::stat("/proc/thread-self/mountinfo", &st) == 0;
  }();
  // Tasks are threads of their own here: the table read is the calling thread's.
  std::string path = "/proc/thread-self/mountinfo";
  if (!thread_self) {
    path = base::Sprintf("/proc/self/task/%d/mountinfo", static_cast<int>(::gettid()));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) path = "/proc/self/mountinfo";
  }
  std::ifstream in(path);
  if (!in) return base::PathErrno("open", path, errno ? errno : ENOENT);
  return GetMountsFromReader(in, filter);
}

bool UserNSFromUIDMap(std::string_view uid_map, bool readable) {
  if (!readable || uid_map.empty()) return false;
  std::string first(uid_map.substr(0, uid_map.find('\n')));
  if (first.empty()) return true;
  long long a = 0, b = 0, c = 0;
  if (std::sscanf(first.c_str(), "%lld %lld %lld", &a, &b, &c) != 3) return false;
  return !(a == 0 && b == 0 && c == 4294967295LL);
}

bool RunningInUserNS() {
  static const bool answer = [] {
    std::ifstream in("/proc/self/uid_map");
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    return UserNSFromUIDMap(ss.str(), true);
  }();
  return answer;
}

}  // namespace norvak::osmason::common::mountinfo
