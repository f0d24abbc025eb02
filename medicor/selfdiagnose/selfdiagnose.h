// medicor's self-diagnosis: numbered tests of the installation, each a question with its
// prerequisites, evaluated once per process, reported as plain or coloured lines, the
// failures that explain all others picked out, and every outcome sent as one analytics event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/errordef/errordef.h"

namespace norvak::corehost::analytics::tracking::internal::segment {
struct Options;
}

namespace norvak::medicor::selfdiagnose {

// The helper whose errors the tests and checks make: component "diagnose", no generic class.
const errordef::Helper& errs();

// Returned by a check whose test does not apply to this setup; compared by identity.
const base::Error& errNotRequired();

using check = std::function<base::Error(const base::Context&)>;

struct text {
  int64_t ID = 0;
  std::string SegmentID;
  std::string Title;
  std::string Description;
};

struct test : text {
  // Referenced, not owned; the order fixes the walk and which failing prerequisite is named.
  std::vector<test*> DependsOn;
  bool runEvenIfDependsOnFails = false;
  bool finished = false;
  std::string Result;
  base::Error err;
  check run;

  // The memoised outcome: a prerequisite already failed, or the check's own.
  base::Error GetResult(const base::Context& ctx);
  std::string String() const;
  // One "selfDiagnose" event with the outcome of every test under this one.
  base::Error SendToSegment(const base::Context& ctx);
};

// The analytics client's configuration: where to post and its batching (empty: the client's own).
struct SegmentConfig {
  std::string endpoint;
  std::shared_ptr<corehost::analytics::tracking::internal::segment::Options> options;
};
base::Error sendToSegment(test& t, const base::Context& ctx, const std::string& writeKey, const std::string& userID,
                          const SegmentConfig& config);

// The write key of this build's mode (development or release), from the build's configuration.
base::Result<std::string> Token();

using visitor = std::function<void(unsigned depth, test& t)>;
// Post-order; a test reachable by several paths is visited once per path.
void walkDepthFirst(unsigned depth, test& t, const visitor& visit);
// Post-order; each test visited the first time only.
void walkOnce(test& t, const visitor& visit);
// The failures that no failing prerequisite explains (evaluating every node reached).
std::set<test*> getDeepestFailures(const base::Context& ctx, test& t);
std::vector<test> getFailedTests(const base::Context& ctx, test& root);

struct Result {
  test Test;
  std::vector<test> Causes;
  std::vector<test> Warnings;
  std::string Logs;
};

class ResultWriter {
 public:
  virtual ~ResultWriter() = default;
  virtual void fail(const test& t, const base::Error& err, const std::string& logs) = 0;
  virtual void pass(const test& t) = 0;
  virtual void skip(const test& t) = 0;
  virtual void warn(const test& t, const base::Error& err) = 0;
};

class plaintext : public ResultWriter {
 public:
  void fail(const test& t, const base::Error& err, const std::string& logs) override;
  void pass(const test& t) override;
  void skip(const test& t) override;
  void warn(const test& t, const base::Error& err) override;
  std::string result;
};

// The coloured console writer; each colour printer writes to standard output.
std::unique_ptr<ResultWriter> Interactive();
// The same writing to out, coloured or not (for its users' tests).
std::unique_ptr<ResultWriter> newInteractive(std::function<void(std::string_view)> out, bool colour);

Result Run(const base::Context& ctx, test& errorRoot, test& warningRoot, bool interactive);

// The program's one background runner.
class SelfDiagnose {
 public:
  // Runs both roots of the table and hands the result over; waits until a receiver takes it
  // or ctx ends.
  void Trigger(const base::Context& ctx);
  base::Channel<Result>& results() { return c_; }
  base::Duration took() const { return took_; }

 private:
  base::Channel<Result> c_{0};
  base::Duration took_{0};
};
SelfDiagnose& Program();

// The part of the desktop settings the tests read ("settings-store.json" in the roaming folder).
struct settings {
  bool UseLibkrun = false;
  bool UseVirtualizationFramework = false;
  std::string DataFolder;
  std::string CustomWslDistroDir;
  bool UseWindowsContainers = false;
  bool WslEngineEnabled = false;
  std::string NetworkType;
  bool RunWinServiceInWslMode = false;
};
// Read afresh on each call: the record as far as it decoded, and the reader's error.
base::Partial<settings> getSettings();
// The settings read from a file's content (for the fuzz target).
base::Partial<settings> parseSettings(std::string_view content);
bool isWSL2Mode(const settings& s);
bool isHyperVMode(const settings& s);
base::Error isWindowsServiceExpected();

}  // namespace norvak::medicor::selfdiagnose
