// The model the terminal and plain displays keep of one build: its steps with their intervals,
// statuses, logs and warnings, in the order they started.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/time.h"
#include "buildengine/util/progress/progressui/progressui.h"

namespace norvak::buildengine::util::progress::progressui {

using base::Time;

// A screen emulator of the rows a step's log output leaves.
class screen {
 public:
  virtual ~screen() = default;
  virtual int Rows() const = 0;
  virtual int Cols() const = 0;
  virtual void Resize(int rows, int cols) = 0;
  virtual void Write(std::string_view data) = 0;
  // Every cell of row r, blanks where nothing was written.
  virtual std::string Row(int r) const = 0;
};
std::unique_ptr<screen> newScreen(int rows, int cols);
bool hasText(const std::string& row);

// One token, refilled once per interval.
class limiter {
 public:
  explicit limiter(base::Duration every) : every_(every) {}
  bool Allow();

 private:
  base::Duration every_;
  double tokens_ = 1;
  std::optional<Time> last_;
};

struct interval {
  std::optional<Time> start, stop;
  bool operator==(const interval&) const = default;
};
std::vector<interval> mergeIntervals(std::vector<interval> in);
base::Duration duration(const interval& i);

// The fields of a vertex record the display reads, owned.
struct vtxRecord {
  std::string Digest, Name, Error;
  std::optional<Time> Started, Completed;
  bool Cached = false;
  uint64_t completedSeq = 0;  // which record carried Completed: every new one counts as a change
};

struct vertex;

struct job {
  std::vector<interval> intervals;
  bool isCompleted = false;
  std::string name;
  std::string status;
  bool hasError = false, hasWarning = false, isCanceled = false;
  vertex* vtx = nullptr;
  bool showTerm = false;
};

struct ownedStatus {
  std::string ID;
  int64_t Total = 0, Current = 0;
  Time Timestamp;
  std::optional<Time> Started, Completed;
};

struct vertex {
  vtxRecord Vertex;
  std::vector<std::shared_ptr<ownedStatus>> statuses;
  std::map<std::string, std::shared_ptr<ownedStatus>> byID;
  int index = 0;
  std::vector<std::string> logs;
  bool logsPartial = false;
  size_t logsOffset = 0;
  struct ring {
    std::vector<std::string> slots = std::vector<std::string>(10);
    size_t pos = 0;
  };
  std::unique_ptr<ring> logsBuffer;
  std::optional<vtxRecord> prev;
  std::optional<Time> lastBlockTime;
  int count = 0;
  std::set<std::string> statusUpdates;
  std::vector<std::string> warnings;  // the Short texts
  size_t warningIdx = 0;
  std::vector<job> jobs;
  bool jobCached = false;
  std::unique_ptr<screen> term;
  int64_t termBytes = 0;
  int termCount = 0;
  std::map<int64_t, interval> intervals;
  std::vector<interval> mergedIntervals;
  bool hidden = false;

  bool isStarted() const { return !mergedIntervals.empty(); }
  const interval* mostRecentInterval() const { return mergedIntervals.empty() ? nullptr : &mergedIntervals.back(); }
  bool isCompleted() const { return !mergedIntervals.empty() && mergedIntervals.back().stop.has_value(); }
  void update(int n);
};

struct vertexGroup {
  vertex* vtx = nullptr;
  std::map<std::string, vtxRecord> subVtxs;
  bool weak = false;
  std::map<std::string, bool> subWeak;
};

struct displayInfo {
  Time startTime;
  std::vector<job*> jobs;
  int countTotal = 0, countCompleted = 0;
};

// The process-wide settings of every display, and the current height of the log windows.
termSettings& settings();
int& termHeight();

class trace {
 public:
  trace(std::shared_ptr<Writer> w, bool modeConsole) : w(std::move(w)), modeConsole(modeConsole) {}
  void update(const client::SolveStatus& s, int termWidth);
  void printErrorLogs(Writer& out) const;
  displayInfo makeDisplayInfo();

  std::shared_ptr<Writer> w;
  std::optional<Time> startTime;
  base::Duration localTimeDiff{};
  std::vector<vertex*> vertexes;
  std::map<std::string, vertex*> byDigest;
  std::set<std::string> updates;
  bool modeConsole;
  std::map<std::string, vertexGroup> groups;

 private:
  vertex* newVertex(int termWidth);
  void triggerVertexEvent(const vtxRecord& v, vertex* t);
  // changed, newly started, newly revealed
  std::tuple<bool, bool, bool> refreshGroup(vertexGroup& g);
  std::vector<std::unique_ptr<vertex>> owned_;
  uint64_t completedSeq_ = 0;
};

// Seconds with 3 decimals below 10, 2 below 100, else 1.
std::string logTime(base::Duration d);
// Decimal units: "999B", "1.54MB".
std::string byteSize(int64_t n);
// Pieces of data at each newline, and whether it ended with one.
std::pair<std::vector<std::string_view>, bool> split(std::string_view data);

class display {
 public:
  virtual ~display() = default;
  virtual void init(limiter* l) = 0;
  virtual void update(const client::SolveStatus& s) = 0;
  virtual void refresh() = 0;
  virtual void done() = 0;
};

std::shared_ptr<display> newConsoleDisplay(std::shared_ptr<Writer> out, const displayOpts& o);
std::shared_ptr<display> newPlainDisplay(std::shared_ptr<Writer> out, const displayOpts& o);
std::shared_ptr<display> newRawJSONDisplay(std::shared_ptr<Writer> out);
// The console size, 80 by 10 when the console cannot tell.
std::pair<int, int> consoleSize(int fd);

}  // namespace norvak::buildengine::util::progress::progressui
