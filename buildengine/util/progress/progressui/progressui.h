// The display of a build's progress: a terminal block redrawn in place, numbered plain lines,
// one JSON object per status record, or nothing. One display per output and mode; UpdateFrom
// feeds it the status records of one build until their queue closes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "buildengine/client/solvestatus.h"

namespace norvak::buildengine::util::progress::progressui {

// Where a display writes. A console is an output whose descriptor is a terminal.
class Writer {
 public:
  virtual ~Writer() = default;
  // Failures are the display's to ignore.
  virtual void Write(std::string_view data) = 0;
  // The descriptor, or -1 for an output that is not a file.
  virtual int Fd() const { return -1; }
};

// Writes to a descriptor the caller keeps open.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view data) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// "" and "auto": the terminal display on a console, else plain; "tty", "plain", "quiet",
// "rawjson".
using DisplayMode = std::string;

struct displayOpts {
  std::string phase;
  std::string textDesc;
  std::string consoleDesc;
};
using DisplayOpt = std::function<void(displayOpts&)>;
DisplayOpt WithPhase(std::string phase);
DisplayOpt WithDesc(std::string text, std::string console);

// A warning with the response its texts point into.
struct Warning {
  std::shared_ptr<const client::VertexWarning> VertexWarning;
  std::shared_ptr<const client::controlpb::StatusResponse> source;
};

using StatusQueue = base::Channel<std::shared_ptr<const client::SolveStatus>>;

class display;

class Display {
 public:
  explicit Display(std::shared_ptr<display> d) : disp_(std::move(d)) {}
  // Feeds the display until the queue closes (the warnings of every record, in order) or ctx
  // ends (its cause, no warnings); the display draws its last state either way.
  base::Result<std::vector<Warning>> UpdateFrom(const base::Context& ctx, StatusQueue& ch);

 private:
  std::shared_ptr<display> disp_;
};

base::Result<Display> NewDisplay(std::shared_ptr<Writer> out, const DisplayMode& mode,
                                 const std::vector<DisplayOpt>& opts = {});

// The colour sequences of finished lines (empty: no colour) and the log lines per step, read
// from the environment once, before the first display.
struct termSettings {
  std::string colorRun, colorCancel, colorWarning, colorError;
  int termHeightInitial = 6;
};
// What the environment gives: "NO_COLOR", "CRAFTMILL_COLORS", "CRAFTMILL_TTY_LOG_LINES". Every
// malformed part is logged and skipped.
termSettings readTermSettings(const std::function<std::optional<std::string>(const std::string&)>& getenv);
// The colours of "CRAFTMILL_COLORS" laid over s.
void setUserDefinedTermColors(termSettings& s, std::string_view value);

}  // namespace norvak::buildengine::util::progress::progressui
