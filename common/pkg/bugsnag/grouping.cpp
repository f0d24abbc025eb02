/*
 * Turns error messages into two different hashes and keeps the record of what was already
 * reported. The group hash is taken over the normalised message, so that similar errors fall
 * together; the duplicate key is taken over the build number and the raw message. The record lives
 * in memory under one mutex and is mirrored to a file by background appends under another.
 * initDuplicateCache merges that file into memory and rewrites it when it holds stale lines. Test
 * hooks can replace the clock, the file and the build number.
 */
#include "common/pkg/bugsnag/grouping.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/version/version.h"

namespace norvak::bugsnag {

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("bugsnag");
  return l;
}

constexpr std::string_view kIPv4 =
    R"(\b(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\b)";

// The optional tail matches the literal text "@<DIGEST>", not a real digest, so digests must
// already have been replaced when this pattern runs.
std::string ReferencePattern() {
  const std::string component = "[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]";
  const std::string dotted = R"(\.[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])";
  const std::string domain = component + "(" + dotted + ")*";
  const std::string host = "(" + domain + "|" + std::string(kIPv4) + ")" + "(::[0-9]+)?";
  const std::string path_component = "[a-zA-Z0-9.-]+([._]|__|[-]+[a-zA-Z0-9.-]+)*";
  const std::string path = path_component + "(/" + path_component + ")*";
  return "(" + host + "/)?" + path + R"(:[\w][\w.-]{0,127})" + "(@<DIGEST>)?";
}

std::mutex g_grouping_mu;
base::NoDestructor<std::map<std::string, std::vector<std::string>>> g_extra;

// mu guards seen, append_mu serialises writers of the file, and pending_mu guards the count of
// unfinished appends. Compaction takes append_mu while holding mu; appendEntry takes append_mu and
// must not take mu after it, or the two could deadlock.
struct duplicateCache {
  std::mutex mu;
  std::map<hash, epoch> seen;
  std::mutex append_mu;
  DuplicateCacheHooks hooks;
  std::mutex pending_mu;
  std::condition_variable pending_cv;
  int pending = 0;
};
// Not destroyed at exit, so a background append that is still running can go on using it.
duplicateCache& Cache() {
  static base::NoDestructor<duplicateCache> c;
  return c.get();
}

epoch epochNow() {
  auto& c = Cache();
  return c.hooks.now ? c.hooks.now() : base::UnixNano(base::Now()) / 1000000000;
}
std::string CacheFile() {
  auto& c = Cache();
  return c.hooks.file ? c.hooks.file() : paths::UserPaths().ReportCache();
}
// Falls back to "0" when the version cannot be loaded, is absent or has an empty build number, so
// a key can be formed in those cases too.
std::string BuildNumber() {
  auto& c = Cache();
  if (c.hooks.buildNumber) return c.hooks.buildNumber();
  auto v = version::Load();
  return v.ok() && *v && !(*v)->BuildNumber.empty() ? (*v)->BuildNumber : "0";
}

std::string writeEntry(epoch t, const hash& h) { return base::Sprintf("%d-%s\n", t, h); }

// Accepts exactly one dash. A negative time would begin with a second one and is refused, so the
// age computed from an accepted line cannot overflow. The number must fill its whole part:
// "12x-..." fails.
bool readEntry(std::string_view line, epoch& t, hash& h) {
  auto parts = base::Split(line, "-");
  if (parts.size() != 2) return false;
  auto [p, ec] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), t);
  if (ec != std::errc() || p != parts[0].data() + parts[0].size() || parts[0].empty()) return false;
  h = parts[1];
  return true;
}

void appendEntry(epoch t, const hash& h) {
  auto& c = Cache();
  // The file is opened under the lock, not before it, because compaction replaces the file by
  // renaming. A descriptor opened earlier could still refer to the replaced file, and the line
  // would be lost.
  std::lock_guard lock(c.append_mu);
  const std::string file = CacheFile();
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    log().Errorf("failed to update the report cache: %v", base::PathErrno("open", file, errno));
    return;
  }
  std::string line = writeEntry(t, h);
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    log().Errorf("failed to update the report cache: %v", base::PathErrno("write", file, errno));
  }
  ::close(fd);
}

}  // namespace

std::string HexSHA512(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha512(), nullptr);
  std::string out;
  out.reserve(n * 2);
  static const char* d = "0123456789abcdef";
  // Each byte gives two digits, high half first: 0xab gives 10 and 11, hence "ab". The 64 bytes of
  // SHA-512 make 128 characters.
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(d[md[i] >> 4]);
    out.push_back(d[md[i] & 15]);
  }
  return out;
}

// The GUID pattern wants a 4 at the start of the third group, so GUIDs of other versions stay as
// they are. The number pattern needs a leading space and consumes it: "exit status 1" becomes
// "exit status<INT>", while digits after a letter or a dash are left alone.
grouper::grouper()
    : guid_(base::Regexp::MustCompile(
          "[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-4[a-fA-F0-9]{3}-[8|9|aA|bB][a-fA-F0-9]{3}-[a-fA-F0-9]{12}")),
      hex_(base::Regexp::MustCompile("0[xX][0-9a-fA-F]+")),
      digest_(base::Regexp::MustCompile(R"([A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*[:][[:xdigit:]]{32,})")),
      reference_(base::Regexp::MustCompile(ReferencePattern())),
      ip_(base::Regexp::MustCompile(kIPv4)),
      int_(base::Regexp::MustCompile(R"( \d+)")) {}

std::string grouper::Normalise(std::string_view message) const {
  std::string s(message);
  {
    std::lock_guard lock(g_grouping_mu);
    for (const auto& [replacement, texts] : g_extra.get()) {
      for (const auto& t : texts) {
        if (!t.empty()) s = base::ReplaceAll(s, t, replacement);
      }
    }
  }
  s = guid_.ReplaceAllLiteralString(s, "<GUID>");
  s = hex_.ReplaceAllLiteralString(s, "<HEX>");
  s = digest_.ReplaceAllLiteralString(s, "<DIGEST>");
  s = reference_.ReplaceAllLiteralString(s, "<IMAGE>");
  s = ip_.ReplaceAllLiteralString(s, "<IP>");
  s = int_.ReplaceAllLiteralString(s, "<INT>");
  return s;
}

hash grouper::computeGroupHash(std::string_view message) const { return HexSHA512(Normalise(message)); }

const grouper& Grouper() {
  static const base::NoDestructor<grouper> g;
  return const_cast<base::NoDestructor<grouper>&>(g).get();
}

void AssignGrouping(const std::string& replacement, const std::vector<std::string>& texts) {
  std::lock_guard lock(g_grouping_mu);
  // Replaces the whole list for this placeholder; an empty list switches the grouping off.
  g_extra.get()[replacement] = texts;
}

// The message is not normalised here, unlike for the group hash. "exit status 1" and "exit status
// 2" share a group, yet each is reported once.
hash newHash(std::string_view message) { return HexSHA512(BuildNumber() + "-" + std::string(message)); }

bool isDuplicate(std::string_view message) {
  hash key = newHash(message);
  epoch now = epochNow();
  auto& c = Cache();
  {
    // Lookup and recording happen under one lock, so of two threads reporting the same message at
    // once only one gets false.
    std::lock_guard lock(c.mu);
    auto it = c.seen.find(key);
    if (it != c.seen.end() && now - it->second <= kDuplicateWindow) return true;
    c.seen[key] = now;
  }
  {
    // Counted before the task starts; otherwise WaitForAppendsForTesting could see zero while an
    // append is still to come.
    std::lock_guard lock(c.pending_mu);
    ++c.pending;
  }
  base::ProcessTasks().Go("report cache append", [key, now](const base::Context&) {
    appendEntry(now, key);
    auto& c = Cache();
    std::lock_guard lock(c.pending_mu);
    if (--c.pending == 0) c.pending_cv.notify_all();
  });
  return false;
}

base::Error initDuplicateCache() {
  auto& c = Cache();
  const std::string file = CacheFile();
  auto read = base::ReadFile(file);
  // Only a missing file is passed over; another read failure is returned and leaves the memory as
  // it was.
  if (!read.ok()) return base::IsNotExist(read.error()) ? base::Error() : read.error();
  std::string data = std::move(*read);
  epoch now = epochNow();
  bool rewrite = false;
  std::lock_guard lock(c.mu);
  for (std::string_view rest = data; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > 65536) break;  // a longer line stops the reading; what was read counts
    epoch t = 0;
    hash h;
    // With now at 1000000000, time 992224000 is exactly 90 days old and is kept; 992223999 is
    // dropped. A time in the future counts as recent.
    if (!readEntry(line, t, h) || now - t > kDuplicateWindow) {
      rewrite = true;
      continue;
    }
    auto [it, inserted] = c.seen.emplace(h, t);
    if (!inserted) {
      rewrite = true;
      it->second = std::max(it->second, t);
    }
  }
  if (!rewrite) return {};
  // Replaced whole so that a kill during compaction keeps the old file.
  std::string out;
  // Written from memory, not from the lines read. isDuplicate records a key in memory before it
  // appends, so a key this process added during loading survives the rewrite.
  for (const auto& [h, t] : c.seen) out += writeEntry(t, h);
  std::lock_guard append(c.append_mu);
  const std::string tmp = file + ".tmp";
  int w = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (w < 0) return base::PathErrno("open", tmp, errno);
  base::Error err;
  if (::write(w, out.data(), out.size()) != static_cast<ssize_t>(out.size())) err = base::PathErrno("write", tmp, errno);
  // Synced before the rename, so that the new name does not come to stand for contents that have
  // not reached the disk.
  if (!err && ::fsync(w) != 0) err = base::PathErrno("sync", tmp, errno);
  ::close(w);
  if (!err && ::rename(tmp.c_str(), file.c_str()) != 0) err = base::PathErrno("rename", tmp, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

void SetDuplicateCacheHooksForTesting(DuplicateCacheHooks hooks) {
  // Pending appends ask the hooks for the file name, so they must finish before the hooks are
  // swapped.
  WaitForAppendsForTesting();
  auto& c = Cache();
  std::lock_guard lock(c.mu);
  c.hooks = std::move(hooks);
  c.seen.clear();
}

void WaitForAppendsForTesting() {
  auto& c = Cache();
  std::unique_lock lock(c.pending_mu);
  c.pending_cv.wait(lock, [&] { return c.pending == 0; });
}

}  // namespace norvak::bugsnag
