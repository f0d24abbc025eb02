// The export log: every export of each volume, newest first, kept in a file across restarts
// and pushed to the volume's subscribers whenever it changes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "common/cmd/corehost/internal/volumebackup/types.h"

namespace norvak::corehost::volumebackup {

// A subscriber's queue holds one list: the newest. A subscriber that stops reading only
// misses lists it would have overwritten anyway; publishing never waits for it.
struct Subscription {
  std::shared_ptr<base::Channel<std::vector<ExportLogEntry>>> ch;
  VolumeName volumeName;
  base::Channel<std::vector<ExportLogEntry>>& Events() const { return *ch; }
};

class ExportLogManager {
 public:
  explicit ExportLogManager(std::string exportsFile) : exportsFile_(std::move(exportsFile)) {}

  void AddEntry(const VolumeName& volume, const std::string& location, const ExportResult& result,
                const std::string& timestamp, int64_t size, const ExportTarget& target, const std::string& title);
  Subscription Subscribe(const VolumeName& volume);
  void Unsubscribe(const Subscription& s);

  const std::string& File() const { return exportsFile_; }

 private:
  void loadIfEmptyLocked();
  base::Error saveExportLogs(const ExportLogs& table);
  base::Result<ExportLogs> loadExportLogs();
  void publish(const VolumeName& volume);

  ExportLogs entries_;
  std::mutex mu_;
  std::map<VolumeName, std::vector<std::shared_ptr<base::Channel<std::vector<ExportLogEntry>>>>> subscribers_;
  const std::string exportsFile_;
};

// Puts the list into a one-place queue, replacing a list nobody read yet.
void PutLatest(base::Channel<std::vector<ExportLogEntry>>& ch, std::vector<ExportLogEntry> list);

// The log as its file holds it; an empty text is an error as any other malformed file.
base::Result<ExportLogs> DecodeExportLogs(std::string_view text);

}  // namespace norvak::corehost::volumebackup
