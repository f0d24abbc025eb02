// The usage-event write cache: every event is appended to a file before it is sent and removed
// only when a transport confirms it; what is still there at the next start is sent again.
//
// The file ("wc.dat" in the user's group folder) holds one entry per line, each its compact
// JSON. A kill at any moment loses at most the entry being appended: appends are one write
// that starts on a fresh line, and confirmations replace the file whole (temporary file,
// rename), so confirming costs a rewrite of everything still held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/json_types.h"
#include "base/json_any.h"

namespace norvak::corehost::analytics::writecache {

struct Entry {
  std::string EventId;
  std::string EventUuid;
  std::map<std::string, base::json::Any> Properties;
  std::map<std::string, base::json::Any> Context;
};
BOOST_DESCRIBE_STRUCT(Entry, (), (EventId, EventUuid, Properties, Context))

// What the transports see: delivery outcomes per event identifier.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual void Failure(const std::string& id, const base::Error& err) = 0;
  virtual void Success(const std::string& id) = 0;
};

class Cache : public Callback {
 public:
  virtual bool IsFromCache(const Entry& entry) = 0;
  virtual void Store(const Entry& entry) = 0;
  virtual std::vector<Entry> StoredEntries() = 0;
  // Confirms several events with one rewrite of the file.
  virtual void SuccessAll(const std::vector<std::string>& ids) = 0;
};

// Confirms delivered events: with one rewrite of the file when the callback is the cache.
void ConfirmAll(Callback* cb, const std::vector<std::string>& ids);

// Reports a failure of the cache (message, error, extra values). The default logs at error
// level; the crash reporter puts its informational report in place at start-up.
using ReportFunc = std::function<void(const std::string& message, const base::Error& err,
                                      const std::vector<std::string>& extra)>;
void SetReporter(ReportFunc report);

inline constexpr int64_t kMaxFileSize = 64 << 20;
inline constexpr size_t kMaxLine = 64 << 10;

class cache : public Cache {
 public:
  cache(std::string file, std::string session_id, int64_t max_file_size = kMaxFileSize);

  void Failure(const std::string& id, const base::Error& err) override;
  void Success(const std::string& id) override;
  void SuccessAll(const std::vector<std::string>& ids) override;
  bool IsFromCache(const Entry& entry) override;
  void Store(const Entry& entry) override;
  std::vector<Entry> StoredEntries() override;

  const std::string& File() const { return cacheFile_; }

 private:
  std::string cacheFile_;
  int64_t maxFileSize_;
  std::mutex m_;
  std::string sessionID_;
};

// The cache of this run, on "wc.dat" in the user's group folder.
std::shared_ptr<Cache> New(const std::string& session_id);

// An entry written to JSON and read back: JSON kinds only (numbers as floats).
base::Result<Entry> cleanupEntry(const Entry& entry);
// One line of the file; an error for anything that is not an entry.
base::Result<Entry> ParseLine(std::string_view line);

}  // namespace norvak::corehost::analytics::writecache
