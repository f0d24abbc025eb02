/*
 * Turns the text of a mountinfo table into Info records and decides from a uid map whether the
 * process is in its own user namespace. parseMountTable picks the proc file of the calling thread
 * and passes the stream to GetMountsFromReader, which splits each line at blanks and hands the
 * finished record to the filter. RunningInUserNS reads its file once and leaves the decision to
 * UserNSFromUIDMap, which touches no files.
 */
#include "osmason/pkg/common/mountinfo/mountinfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/mountinfo/lines.h"

namespace norvak::osmason::common::mountinfo {

namespace {

int Number(const std::string& s) {
  // A field that is not a number gives 0.
  int v = 0;
  // Only the leading digits count: "12ab" gives 12.
  return std::sscanf(s.c_str(), "%d", &v) == 1 ? v : 0;
}

}  // namespace

base::Result<std::string> unescape(std::string_view path) { return ::norvak::mountinfo::Unescape(path); }

base::Result<std::vector<Info>> GetMountsFromReader(std::istream& in, const FilterFunc& filter) {
  std::vector<Info> out;
  auto err = ::norvak::mountinfo::ScanLines(in, [&](std::string_view line, bool& stop) -> base::Error {
    auto fields = base::Split(line, " ");
    size_t n = fields.size();
    // Ten is six leading fields, the separator and three after it. It also keeps n - 4 at 6 or
    // more, so the search below starts in range.
    if (n < 10) return base::Errorf("parsing '%s' failed: not enough fields (%d)", line, n);
    // The separator lies between the optional fields and the last three.
    size_t sep = 0;
    // Searches from the right, so a "-" among the optional fields does not win over a later one.
    // With 11 fields it starts at 7, and sep + 3 is at most n - 1.
    for (size_t i = n - 4; i >= 6; --i) {
      if (fields[i] == "-") {
        sep = i;
        break;
      }
    }
    // 0 can mean "not found" because a real separator is at index 6 or higher.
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
    // Fields 6 up to sep, so a separator at 6 gives an empty string.
    p.Optional = base::Join(std::vector<std::string>(fields.begin() + 6, fields.begin() + static_cast<long>(sep)), " ");
    // The filter sees a complete record, so a malformed line fails even if the filter would have
    // skipped it.
    if (filter) {
      auto [skip, last] = filter(p);
      if (!skip) out.push_back(std::move(p));
      stop = last;
    } else {
      out.push_back(std::move(p));
    }
    return {};
  });
  if (err) return err;
  return out;
}

base::Result<std::vector<Info>> parseMountTable(const FilterFunc& filter) {
  // Probed once per process; the path chosen from it is worked out again on each call, since the
  // thread id differs.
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
  // A stream need not set errno, so ENOENT stands in for 0.
  if (!in) return base::PathErrno("open", path, errno ? errno : ENOENT);
  return GetMountsFromReader(in, filter);
}

bool UserNSFromUIDMap(std::string_view uid_map, bool readable) {
  if (!readable || uid_map.empty()) return false;
  std::string first(uid_map.substr(0, uid_map.find('\n')));
  // An empty first line counts as a map with nothing in it, which is not the initial one; wholly
  // empty text was answered false above.
  if (first.empty()) return true;
  long long a = 0, b = 0, c = 0;
  if (std::sscanf(first.c_str(), "%lld %lld %lld", &a, &b, &c) != 3) return false;
  // Only "0 0 4294967295" is the initial map; "0 1000 1" gives true.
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
