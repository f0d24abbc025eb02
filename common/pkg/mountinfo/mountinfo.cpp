/*
 * Turns mount table text into a map from mount point to its latest entry and answers lookups on
 * it. parse feeds each line from ScanLines through parseLine, numbers it, and chains an entry
 * already on the same mount point behind the new one through Previous. flatten undoes that
 * chaining, and GetWSL9PMounts filters its result, so hidden mounts are seen there too, while
 * FindMountPoint sees just the top entries.
 */
#include "common/pkg/mountinfo/mountinfo.h"

#include <algorithm>
#include <fstream>
#include <optional>

#include "base/atoi.h"
#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/mountinfo/lines.h"
#include "platform/filepath.h"

namespace norvak::mountinfo {
namespace {

const base::Error kMalformed = base::Error::New("malformed intput");

// Each part at its first `sep`: key and value (empty without one).
std::map<std::string, std::string> splitPairs(const std::vector<std::string>& parts, char sep) {
  // Only the first separator splits: "aname=drvfs;path=C:\" gives the key aname and the value
  // "drvfs;path=C:\". When a key comes twice with a value, the later one wins.
  std::map<std::string, std::string> out;
  for (const auto& p : parts) {
    const size_t at = p.find(sep);
    if (at == std::string::npos) {
      out[p];
    } else {
      out[p.substr(0, at)] = p.substr(at + 1);
    }
  }
  return out;
}

base::Result<Entry> parseLine(std::string_view line) {
  const std::vector<std::string> words = base::Fields(line);
  size_t i = 0;
  // Yields the next word, or nullptr once the words run out; the pointers stay valid because words
  // is not changed.
  auto next = [&]() -> const std::string* { return i < words.size() ? &words[i++] : nullptr; };
  Entry e;
  const std::string* w = next();
  if (!w) return kMalformed;
  auto id = base::Atoi(*w);
  if (!id.ok()) return base::Wrap(id.error(), "parsing entry ID");
  e.ID = *id;
  if (!(w = next())) return kMalformed;
  auto parent = base::Atoi(*w);
  if (!parent.ok()) return base::Wrap(parent.error(), "parsing entry parent ID");
  e.ParentID = *parent;
  for (std::string* field : {&e.StDev, &e.Root, &e.MountPoint}) {
    if (!(w = next())) return kMalformed;
    *field = *w;
  }
  if (!(w = next())) return kMalformed;
  for (auto& o : base::Split(*w, ",")) e.MountOptions.insert(std::move(o));
  std::vector<std::string> optional;
  // The number of optional fields varies, so they are collected up to the lone "-"; running out of
  // words first means it was absent.
  while (true) {
    if (!(w = next())) return kMalformed;
    if (*w == "-") break;
    optional.push_back(*w);
  }
  e.OptionalFields = splitPairs(optional, ':');
  if (!(w = next())) return kMalformed;
  e.FileSystemType = *w;
  if (!(w = next())) return kMalformed;
  e.MountSource = *w;
  if ((w = next())) e.SuperOptions = splitPairs(base::Split(*w, ","), '=');
  e.Raw = std::string(line);
  return e;
}

}  // namespace

std::vector<Entry> Table::flatten() const {
  std::vector<Entry> out;
  for (const auto& [_, top] : *this) {
    out.push_back(top);
    for (const Entry* e = top.Previous.get(); e; e = e->Previous.get()) out.push_back(*e);
  }
  // The map runs by mount point and each chain from newest to oldest, so the row number is what
  // restores the table's order.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.RowIndex < b.RowIndex; });
  return out;
}

WSL9PMounts Table::GetWSL9PMounts() const {
  WSL9PMounts out;
  for (auto& e : flatten()) {
    if (e.FileSystemType == "9p" && e.MountSource != "tools") out[e.MountSource].push_back(std::move(e));
  }
  return out;
}

const Entry* Table::FindMountPoint(std::string_view path) const {
  if (path.empty() || path[0] != '/') return nullptr;
  // Goes up one directory at a time, so /ab is not matched by a mount on /a. The walk ends at "/",
  // which is why relative paths are turned away first.
  for (std::string p = platform::Clean(path);; p = platform::Dir(p)) {
    if (auto it = find(p); it != end()) return &it->second;
    if (p == "/") return nullptr;
  }
}

base::Result<Table> parse(std::istream& in) {
  Table t;
  int row = 0;
  auto err = ScanLines(in, [&](std::string_view line, bool& stop) -> base::Error {
    if (line.empty()) {
      stop = true;
      return {};
    }
    auto e = parseLine(line);
    if (!e.ok()) return e.error();
    e->RowIndex = ++row;
    if (auto it = t.find(e->MountPoint); it != t.end()) {
      // The old entry takes its own Previous along, so a third mount on the same point makes a
      // chain of three.
      e->Previous = std::make_shared<const Entry>(std::move(it->second));
      it->second = std::move(*e);
    } else {
      // The pair's key is copied before its value is moved from, as first is initialised before
      // second.
      t.emplace(e->MountPoint, std::move(*e));
    }
    return {};
  });
  if (err) return err;
  return t;
}

base::Result<Table> Read() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return base::Wrap(base::PathErrno("open", "/proc/self/mountinfo", errno), "reading /proc/self/mountinfo");
  return parse(in);
}

}  // namespace norvak::mountinfo
