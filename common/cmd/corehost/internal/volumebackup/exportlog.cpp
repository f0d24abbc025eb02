/*
 * Keeps the table of exports in memory, writes it to a JSON file and hands a volume's list to its
 * subscribers. AddEntry changes the table under the mutex, saves a copy, then publishes; the lock
 * is released between these steps because saving and publishing take it themselves. The file is
 * read when the table is first needed.
 */
#include "common/cmd/corehost/internal/volumebackup/exportlog.h"

#include <sys/stat.h>

#include "base/json.h"
#include "common/cmd/corehost/internal/volumebackup/log.h"
#include "common/pkg/jsonutil/jsonutil.h"

namespace norvak::corehost::volumebackup {

// TrySend fails while the queue is full, so the old list is taken out and the send tried again.
void PutLatest(base::Channel<std::vector<ExportLogEntry>>& ch, std::vector<ExportLogEntry> list) {
  while (!ch.TrySend(list)) (void)ch.TryRecv();
}

base::Result<ExportLogs> DecodeExportLogs(std::string_view text) {
  ExportLogs out;
  if (auto err = base::json::Unmarshal(text, out)) return err;
  return out;
}

base::Result<ExportLogs> ExportLogManager::loadExportLogs() {
  struct stat st;
  // Creates the file just when it is absent; another failure of stat shows up in the read below.
  if (::stat(exportsFile_.c_str(), &st) != 0 && errno == ENOENT) {
    Log().Warn("No volume export log file found, creating new file");
    if (auto err = jsonutil::WriteFile(exportsFile_, ExportLogs{}, 0644)) return err;
  }
  auto text = jsonutil::ReadBytes(exportsFile_);
  if (!text.ok()) return text.error();
  return DecodeExportLogs(*text);
}

void ExportLogManager::loadIfEmptyLocked() {
  // An empty table counts as not loaded, so after a failed read the next call tries again.
  if (!entries_.empty()) return;
  auto loaded = loadExportLogs();
  if (!loaded.ok()) {
    Log().WithError(loaded.error()).Errorf("Error loading export log %q", exportsFile_);
    return;
  }
  entries_ = std::move(*loaded);
}

// Takes the mutex, which is not recursive, so callers must not hold it.
base::Error ExportLogManager::saveExportLogs(const ExportLogs& table) {
  std::lock_guard l(mu_);
  return jsonutil::WriteFile(exportsFile_, table, 0644);
}

void ExportLogManager::AddEntry(const VolumeName& volume, const std::string& location, const ExportResult& result,
                                const std::string& timestamp, int64_t size, const ExportTarget& target,
                                const std::string& title) {
  ExportLogs copy;
  {
    std::lock_guard l(mu_);
    loadIfEmptyLocked();
    auto& list = entries_[volume];
    // Inserted at the front to keep the newest first.
    list.insert(list.begin(), ExportLogEntry{location, result, timestamp, size, target, title});
    copy = entries_;
  }
  if (auto err = saveExportLogs(copy)) Log().Errorf("error saving export logs: %q", err.Message());
  publish(volume);
}

void ExportLogManager::publish(const VolumeName& volume) {
  std::vector<ExportLogEntry> list;
  std::vector<std::shared_ptr<base::Channel<std::vector<ExportLogEntry>>>> queues;
  {
    std::lock_guard l(mu_);
    if (auto it = entries_.find(volume); it != entries_.end()) list = it->second;
    if (auto it = subscribers_.find(volume); it != subscribers_.end()) queues = it->second;
  }
  // Sent from copies after unlocking; the shared pointers keep a queue alive even if it is
  // unsubscribed meanwhile.
  for (const auto& q : queues) PutLatest(*q, list);
}

Subscription ExportLogManager::Subscribe(const VolumeName& volume) {
  Subscription s{std::make_shared<base::Channel<std::vector<ExportLogEntry>>>(1), volume};
  std::vector<ExportLogEntry> current;
  {
    std::lock_guard l(mu_);
    subscribers_[volume].push_back(s.ch);
    loadIfEmptyLocked();
    if (auto it = entries_.find(volume); it != entries_.end()) current = it->second;
  }
  // A new subscriber gets the present list at once, an empty one if the volume has no exports.
  PutLatest(*s.ch, std::move(current));
  return s;
}

void ExportLogManager::Unsubscribe(const Subscription& s) {
  std::lock_guard l(mu_);
  auto it = subscribers_.find(s.volumeName);
  if (it == subscribers_.end()) return;
  auto& qs = it->second;
  if (auto q = std::find(qs.begin(), qs.end(), s.ch); q != qs.end()) qs.erase(q);
  // Drops the volume's key with its last subscriber, so the map does not grow with volumes nobody
  // watches.
  if (qs.empty()) subscribers_.erase(it);
}

}  // namespace norvak::corehost::volumebackup
