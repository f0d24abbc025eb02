// Rotating log files.
//
// A LogFile appends to <folder>/<name>.log. Before a write would take the file past 1 MiB,
// the older files move one step up (<name>.log.0 newest .. <name>.log.8 oldest, the oldest
// dropped) and the current file starts anew. Within a process one LogFile serves every writer
// of a folder and name; each opening writes a separator line.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
      : path_(std::move(path)), key_(std::move(key)), fd_(fd), state_(Counted(size)) {}
  // A size as state_ counts it: one past the limit stands for any larger one.
  static uint64_t Counted(int64_t size) { return static_cast<uint64_t>(std::clamp<int64_t>(size, 0, kMaxSize + 1)); }

  // Rotation, with rotateMu_ held. shiftOlder removes the oldest file and moves the older
  // ones up, leaving in `removed` a descriptor of the removed file (or -1) for closeAside once
  // the locks are released; replaceCurrent, with the file shut, moves the current file to .0
  // and opens a new one.
  base::Error shiftOlder(int& removed);
  base::Error replaceCurrent();
  static base::Error renameIfPresent(const std::string& from, const std::string& to);
  // With the file shut.
  void closeCurrent();
  // Shuts the file to close the current one after a failed rotation; gives err.
  base::Error failedRotation(base::Error err);
  // Counts p in and writes it when it fits the open file and the file is not shut; nothing
  // when the caller must take the rotation's way.
  std::optional<base::Partial<size_t>> writeShared(std::string_view p);
  // Writes p whole to the current file, whose room for it is already counted in state_.
  base::Partial<size_t> writeCounted(std::string_view p);
  // With rotateMu_ held: keeps new writes out and waits for those in flight to end, after
  // which the descriptor and the size are the caller's alone. admit lets writes in again (when
  // the file is open) and wakes those that waited. shutFile does both around a scope.
  void shut();
  void admit();
  struct shutFile {
    explicit shutFile(LogFile* f) : file(f) { file->shut(); }
    ~shutFile() { file->admit(); }
    shutFile(const shutFile&) = delete;
    shutFile& operator=(const shutFile&) = delete;
    LogFile* file;
  };
  // For a write that found the file shut: waits for the one that shut it to be done; false when
  // the file stays shut (closed, or closed by a failed rotation), which is the rotation's way.
  bool waitAdmitted();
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
  std::mutex rotateMu_;  // one rotation, reopening or Close at a time; guards fd_ and closed_
  int fd_;               // -1 after Close or a failed rotation; changed only while shut
  bool closed_ = false;
  // Writes that fit the current file share it: each counts its bytes and itself in with one
  // step on this word, makes one pwrite(2) of its own (an appending write lands whole) and
  // counts itself out. The current file's size (low bits) and the writes in flight sit in one
  // word so that a line costs one atomic step to begin and one to end. kShut, set while a
  // rotation, reopening or Close has the file, holds new writes until it is done, so that no
  // write straddles them; left set after one that left the file closed, it sends them the
  // rotation's way.
  static constexpr uint64_t kWriter = uint64_t{1} << 40;
  static constexpr uint64_t kSize = kWriter - 1;
  static constexpr uint64_t kShut = uint64_t{1} << 63;
  static constexpr uint64_t kWriters = ~kSize & ~kShut;
  std::atomic<uint64_t> state_;
  // The last write out of a shut file wakes the one that shut it; writes that found it shut
  // wait for it to be let in again, all woken at once, rather than queueing on rotateMu_ one
  // by one behind each other's writes.
  std::mutex drainMu_;
  std::condition_variable drained_;
  std::condition_variable admitted_;
  bool shutting_ = false;  // between shut and admit; guarded by drainMu_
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
