/*
 * Keeps analytics events in a file, one JSON object per line, until their delivery is confirmed.
 * Store appends an entry, StoredEntries reads back what is left so that it can be sent again, and
 * SuccessAll rewrites the file without the confirmed ones. Store and SuccessAll hold the same
 * lock, so an append cannot fall between the reading and the replacing of the file. File errors
 * are not returned to callers: they are logged, and most also go to the reporter set with
 * SetReporter.
 */
#include "common/cmd/corehost/internal/analytics/internal/writecache/writecache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/json_any.h"
#include "base/no_destructor.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/telemetry/uuid.h"

namespace norvak::corehost::analytics::writecache {

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("analytics-wc");
  return l;
}

std::mutex g_report_mu;
base::NoDestructor<ReportFunc> g_report;

// The reporter is copied under the lock and called after its release; a reporter that called
// SetReporter would otherwise deadlock on g_report_mu.
void reportErr(const std::string& message, const base::Error& err, const std::vector<std::string>& extra = {}) {
  log().Errorf("%s: %v", message, err);
  ReportFunc report;
  {
    std::lock_guard lock(g_report_mu);
    report = g_report.get();
  }
  if (report) report(message, err, extra);
}

std::string Redacted(const std::string& s) { return obfuscate::ObfuscateString(s); }

// Reads the whole file. Lines longer than the limit stop the reading: they and what follows are
// returned in `rest` untouched, so that a rewrite keeps them.
struct fileLines {
  std::vector<std::string> lines;
  std::string rest;
};
base::Result<fileLines> ReadLines(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errno(errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  fileLines out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string::npos ? data.size() : nl;
    // The limit applies to the line without its newline. An overlong line ends the splitting even
    // if shorter ones follow, and all of it goes to rest.
    if (end - pos > kMaxLine) {
      out.rest = data.substr(pos);
      break;
    }
    out.lines.push_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// A write may take only part of the data, so the loop drops what was written and goes on with the
// remainder.
base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errno(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

void SetReporter(ReportFunc report) {
  std::lock_guard lock(g_report_mu);
  g_report.get() = std::move(report);
}

// A round trip through JSON gives the entry the form it will have when read back from the file, so
// identifiers compared later agree.
base::Result<Entry> cleanupEntry(const Entry& entry) {
  auto encoded = base::json::Marshal(entry);
  if (!encoded.ok()) return encoded.error();
  Entry out;
  if (auto err = base::json::Unmarshal(*encoded, out)) return err;
  return out;
}

base::Result<Entry> ParseLine(std::string_view line) {
  Entry e;
  if (auto err = base::json::Unmarshal(line, e)) return err;
  return e;
}

cache::cache(std::string file, std::string session_id, int64_t max_file_size)
    : cacheFile_(std::move(file)), maxFileSize_(max_file_size), sessionID_(std::move(session_id)) {}

// Nothing to do: an entry that was not delivered simply stays in the file.
void cache::Failure(const std::string&, const base::Error&) {}

// Only a boolean true counts; the type is tested before the value is taken, so a string "true"
// gives false.
bool cache::IsFromCache(const Entry& entry) {
  auto it = entry.Properties.find("fromCache");
  return it != entry.Properties.end() && it->second.is_boolean() && it->second.get<bool>();
}

void cache::Store(const Entry& entry) {
  std::lock_guard lock(m_);
  struct stat st {};
  // The size is checked before the append, so the file can pass the limit by one entry. The next
  // Store then deletes it whole, unconfirmed entries included.
  if (::stat(cacheFile_.c_str(), &st) == 0 && st.st_size > maxFileSize_) {
    if (::unlink(cacheFile_.c_str()) != 0) reportErr("store: deleting cache file", base::Errno(errno));
  }
  auto sid = entry.Properties.find("sessionId");
  if (sid != entry.Properties.end() && sid->second.is_string()) {
    if (sid->second.get<std::string>() != sessionID_) return;  // another run's event
  } else {
    // An entry whose sessionId is absent or not a string is reported but still stored; only one
    // with a different id is dropped.
    reportErr("entry without sessionId", {}, {obfuscate::JsonString(entry)});
  }
  auto clean = cleanupEntry(entry);
  if (!clean.ok()) {
    reportErr("store: cleaning entry", clean.error(), {obfuscate::JsonString(entry)});
    return;
  }
  auto line = base::json::Marshal(*clean);
  if (!line.ok()) {
    reportErr("store: marshalling entry", line.error(), {obfuscate::JsonString(entry)});
    return;
  }
  line->push_back('\n');
  // Opened for reading as well because the last byte is read back below; O_APPEND puts the write
  // at the end of the file whatever is read.
  int fd = ::open(cacheFile_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    reportErr("store: opening cache file", base::Errno(errno), {Redacted(cacheFile_)});
    return;
  }
  // An append cut short by a crash leaves a line without its end: start on a fresh line so
  // that only the cut entry is lost, not this one too.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line->insert(line->begin(), '\n');
  }
  if (auto err = WriteAll(fd, *line)) reportErr("store: writing entry", err, {Redacted(*line)});
  if (::close(fd) != 0) log().Warnf("closing %s: %v", cacheFile_, base::Errno(errno));
}

void cache::Success(const std::string& id) { SuccessAll({id}); }

// Takes a whole batch so that the file is read and rewritten once, not once per identifier.
void cache::SuccessAll(const std::vector<std::string>& ids) {
  std::set<std::string> evict;
  for (const auto& id : ids) {
    // The identifier as it is stored (normalised like an entry's own).
    Entry probe;
    probe.EventUuid = id;
    auto clean = cleanupEntry(probe);
    evict.insert(clean.ok() ? clean->EventUuid : id);
  }
  std::lock_guard lock(m_);
  int fd = ::open(cacheFile_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reportErr("evict: opening cache file", base::Errno(errno), {Redacted(cacheFile_)});
    return;
  }
  auto read = ReadLines(fd);
  ::close(fd);
  if (!read.ok()) {
    reportErr("evict: reading cache file", read.error(), {Redacted(cacheFile_)});
    return;
  }
  std::string kept;
  for (const auto& line : read->lines) {
    if (line.empty()) continue;
    auto e = ParseLine(line);
    if (!e.ok()) {
      reportErr("evict: unmarshalling entry", e.error(), {Redacted(line)});
      // An unreadable line is reported and left out of the rewritten file, so it does not come up
      // again at the next eviction.
      continue;
    }
    if (evict.count(e->EventUuid)) continue;
    kept += line;
    kept.push_back('\n');
  }
  // The unsplit remainder goes back unexamined, so confirmed entries inside it stay in the file.
  kept += read->rest;
  // Replaced whole: a kill mid-rewrite leaves the old file, never a truncated one.
  std::string tmp = cacheFile_ + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    reportErr("evict: truncating cache file", base::Errno(errno), {Redacted(cacheFile_)});
    return;
  }
  base::Error err = WriteAll(out, kept);
  // The data must reach the disk before the rename does, or a power loss could leave the new name
  // on an incomplete file. If any step fails, the old file stays in place.
  if (!err && ::fsync(out) != 0) err = base::Errno(errno);
  ::close(out);
  if (!err && ::rename(tmp.c_str(), cacheFile_.c_str()) != 0) err = base::Errno(errno);
  if (err) {
    ::unlink(tmp.c_str());
    reportErr("evict: writing cache file", err);
  }
}

std::vector<Entry> cache::StoredEntries() {
  std::vector<Entry> out;
  int fd = ::open(cacheFile_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file just means that nothing is cached, so it is not reported.
    if (errno != ENOENT) {
      reportErr("getting stored entries: opening cache file", base::Errno(errno), {Redacted(cacheFile_)});
    }
    return out;
  }
  auto read = ReadLines(fd);
  if (::close(fd) != 0) log().Warnf("closing %s: %v", cacheFile_, base::Errno(errno));
  if (!read.ok()) return out;
  for (const auto& line : read->lines) {
    if (line.empty()) continue;
    auto e = ParseLine(line);
    if (!e.ok()) {
      reportErr("getting stored entries: unmarshalling entry", e.error(), {Redacted(line)});
      continue;
    }
    // Sets the mark that IsFromCache looks for; it is added to the returned entry, not to the
    // file.
    e->Properties["fromCache"] = true;
    if (e->EventUuid.empty()) e->EventUuid = telemetry::NewUUID();
    out.push_back(std::move(*e));
  }
  return out;
}

// A Cache confirms the batch in one rewrite, and other callbacks are told one identifier at a
// time. A null cb fails the cast and is then ignored.
void ConfirmAll(Callback* cb, const std::vector<std::string>& ids) {
  if (auto* wc = dynamic_cast<Cache*>(cb)) {
    wc->SuccessAll(ids);
  } else if (cb) {
    for (const auto& id : ids) cb->Success(id);
  }
}

std::shared_ptr<Cache> New(const std::string& session_id) {
  return std::make_shared<cache>(paths::UserPaths().GroupDir("wc.dat"), session_id);
}

}  // namespace norvak::corehost::analytics::writecache
