// Rotating log files.
//
// A LogFile appends to <folder>/<name>.log. Before a write would take the file past 1 MiB,
// the older files move one step up (<name>.log.0 newest .. <name>.log.8 oldest, the oldest
// dropped) and the current file starts anew. Within a process one LogFile serves every writer
// of a folder and name; each opening writes a separator line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/loop.h"
#include "base/result.h"
#include "common/pkg/logger/writer.h"

namespace norvak::logger {

class LogFile final : public Writer {
 public:
  static constexpr int64_t kMaxSize = 1 << 20;
  static constexpr int64_t MaxLogFiles = 10;

  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends p whole to the current file, rotating first when p would take it past the size
  // limit. A closed LogFile gives 0 and the end-of-file error.
  base::Partial<size_t> Write(std::string_view p) override;
  // Rotates now.
  base::Error Rotate();
  // Closes the file and forgets it: a later Open of the same folder and name opens it again.
  // A second Close gives the invalid-argument error.
  base::Error Close();

  // Full path of the current file.
  const std::string& Path() const { return path_; }

 private:
  friend base::Result<std::shared_ptr<LogFile>> Open(std::string_view folder, std::string_view name);
  LogFile(std::string key, std::string path, int fd, int64_t size)
      : path_(std::move(path)),
        key_(std::move(key)),
        fd_(fd),
        bytesWritten_(size),
        openedAt_(now()),
        openedSize_(size) {}

  // A file that has reached kShiftAheadAt, and at the pace it has been written since it was
  // opened will be full within kShiftAheadWithin, has its older files moved up ahead of its
  // rotation.
  static constexpr int64_t kShiftAheadAt = kMaxSize - kMaxSize / 16;
  static constexpr std::chrono::seconds kShiftAheadWithin{1};
  static int64_t now();
  // With m_ held: whether the current file, now of size bytes, is full within kShiftAheadWithin.
  bool fullSoon(int64_t size) const;

  // Rotation, with rotateMu_ held. shiftOlder removes the oldest file and moves the older
  // ones up, leaving in `removed` a descriptor of the removed file (or -1) for closeAside once
  // the locks are released; replaceCurrent, with m_ held exclusively, moves the current file
  // to .0 and opens a new one.
  base::Error shiftOlder(int& removed);
  // shiftOlder's first part, which leaves the newest older file (.0) where it is: removes the
  // oldest and moves .1 to .7 up.
  base::Error shiftOldest(int& removed);
  base::Error replaceCurrent();
  static base::Error renameIfPresent(const std::string& from, const std::string& to);
  // With m_ held exclusively.
  void closeCurrent();
  // Takes m_ exclusively to close the current file after a failed rotation; gives err.
  base::Error failedRotation(base::Error err);
  // Writes p whole to the current file, whose room for it is already counted in bytesWritten_.
  base::Partial<size_t> writeCounted(std::string_view p);
  // Write's way when p does not fit the current file (full) or there is none: rotates or opens
  // it again as needed, then writes p.
  base::Partial<size_t> writeRotating(std::string_view p, bool full);
  // Moves the older files up for the next rotation, unless a rotation is under way or has
  // already come since the current file passed kShiftAheadAt.
  void shiftAhead();
  // Closes the removed oldest file (its descriptor from shiftOlder) on a worker of the pool,
  // with no lock of the file held.
  void closeAside(int removed);
  // Hands the removed file (once there is one) to closeAside as the locks taken after it go.
  struct asideLater {
    LogFile* file;
    int& fd;
    ~asideLater() { file->closeAside(fd); }
  };

  const std::string path_;
  const std::string key_;
  // Writes that fit the current file share it: each counts its bytes in first, then makes one
  // pwrite(2) of its own (an appending write lands whole). Rotation, reopening and Close take it
  // exclusively, so no write straddles them.
  std::shared_mutex m_;
  std::mutex rotateMu_;  // one rotation at a time; taken before m_
  int fd_;  // -1 after Close or a failed rotation
  bool closed_ = false;
  std::atomic<int64_t> bytesWritten_;
  // When the current file was opened (steady clock, nanoseconds), and its size then; m_.
  int64_t openedAt_;
  int64_t openedSize_;
  // The older files but the newest have moved up for the current file's rotation already
  // (rotateMu_): the rotation then only renames that one and the current file, and writers wait
  // for nothing else. The newest older file is always ".0"; ".1" is missing meanwhile.
  bool olderShifted_ = false;
  std::mutex asideMu_;
  // The last close handed to the pool; one still waiting when it is replaced or the file
  // goes closes on the caller's thread instead.
  base::LoopRegistration aside_;
};

// The LogFile of <folder>/<name>.log, shared within the process; the first opening creates
// the folder (0755) and writes the separator line.
base::Result<std::shared_ptr<LogFile>> Open(std::string_view folder, std::string_view name);

// folder + "/" + name, cleaned; name alone when folder is empty.
std::string JoinPath(std::string_view folder, std::string_view name);

}  // namespace norvak::logger
