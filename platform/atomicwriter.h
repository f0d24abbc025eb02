// Whole-file replacement that readers never see half done.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace norvak::platform::atomicwriter {

// Writes to a temporary file ".tmp-<base name><random>" (mode 0600) in the target's folder;
// a target that is a symbolic link is written through: the file it leads to is replaced.
// Close flushes it to disk, gives it the permission bits and renames it over the target.
// Owned by one task. Dropped without Close, it removes its temporary file.
class Writer {
 public:
  Writer(Writer&& other) noexcept;
  Writer& operator=(Writer&& other) = delete;
  Writer(const Writer&) = delete;
  ~Writer();

  // The first failing write is remembered: Close then discards the temporary file (and returns
  // no error of its own, since the write already reported it).
  base::Result<size_t> Write(std::string_view data);
  base::Error Close();

 private:
  friend base::Result<Writer> New(std::string_view path, mode_t perm);
  friend base::Error WriteRunFile(std::string_view path, std::string_view data, mode_t perm);
  Writer(int fd, std::string tmp, std::string target, mode_t perm)
      : fd_(fd), tmp_(std::move(tmp)), fn_(std::move(target)), perm_(perm) {}

  int fd_ = -1;
  std::string tmp_;  // the temporary file
  std::string fn_;   // the absolute target path
  base::Error write_err_;
  mode_t perm_ = 0;
  bool durable_ = true;  // flushed to disk before the rename
};

// The path is made absolute against the current folder now; the folder must exist.
base::Result<Writer> New(std::string_view path, mode_t perm);

// New, one write of all of data, Close. The write's failure is returned when there was one, else
// Close's. On any failure the target keeps its previous content and no temporary file remains.
base::Error WriteFile(std::string_view path, std::string_view data, mode_t perm);

// As WriteFile, but nothing is flushed to disk: for files that describe running processes (their
// pids, their mounts), which mean nothing once the machine has restarted, on paths where the two
// flushes would be most of the write's time. Readers still never see a half-written file.
base::Error WriteRunFile(std::string_view path, std::string_view data, mode_t perm);

// As WriteFile, but a regular file that already holds exactly data with mode perm is left
// alone: for files saved again whether or not anything changed, where the new file and its
// flushes to disk would be the larger part of the save. A link is written through as
// WriteFile does.
base::Error WriteFileIfChanged(std::string_view path, std::string_view data, mode_t perm);

}  // namespace norvak::platform::atomicwriter
