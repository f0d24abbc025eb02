// The progress messages of the engine's long-running image operations and their rendering as
// lines of text: with a progress bar on a terminal, as plain lines elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "base/describe.h"
#include "base/error.h"
#include "base/json_types.h"
#include "base/time.h"

namespace norvak::engineclient::jsonmessage {

// A structured error of a message.
struct JSONError {
  int Code = 0;
  std::string Message;
  std::string Error() const { return Message; }
  friend bool operator==(const JSONError&, const JSONError&) = default;
};
BOOST_DESCRIBE_STRUCT(JSONError, (), (Code, Message))
NORVAK_TAGS(JSONError, {"Code", R"(json:"code,omitempty")"}, {"Message", R"(json:"message,omitempty")"})

// A JSONError as an error value: its text is the message; As<jsonError> gives the code back.
class jsonError : public base::ErrorImpl {
 public:
  explicit jsonError(JSONError detail) : detail_(std::move(detail)) {}
  std::string Message() const override { return detail_.Message; }
  const JSONError& Detail() const { return detail_; }

 private:
  JSONError detail_;
};

struct JSONProgress {
  int64_t Current = 0;
  int64_t Total = 0;   // 0 or less: not known
  int64_t Start = 0;   // Unix seconds; 0: not known
  bool HideCounts = false;
  std::string Units;   // empty: bytes

  // Not serialised: where the width comes from, and the clock.
  uintptr_t terminalFd = 0;
  std::function<base::Time()> nowFunc;
  int winSize = 0;

  // Bar (on wide terminals), counts and time left.
  std::string String() const;
  // Whether String() gives nothing, found without formatting it.
  bool Empty() const;

 private:
  int width() const;
  int halfPercent() const;  // of the bar's 50 steps
  bool showsTimeLeft(int width, int halfPercent) const;
};
BOOST_DESCRIBE_STRUCT(JSONProgress, (), (Current, Total, Start, HideCounts, Units))
NORVAK_TAGS(JSONProgress, {"Current", R"(json:"current,omitempty")"}, {"Total", R"(json:"total,omitempty")"},
            {"Start", R"(json:"start,omitempty")"}, {"HideCounts", R"(json:"hidecounts,omitempty")"},
            {"Units", R"(json:"units,omitempty")"})

struct JSONMessage {
  std::string Stream;
  std::string Status;
  std::optional<JSONProgress> Progress;
  std::string ProgressMessage;
  std::string ID;
  std::string From;
  int64_t Time = 0;
  int64_t TimeNano = 0;
  std::optional<JSONError> Error;
  std::string ErrorMessage;
  base::json::RawMessage Aux;  // left undecoded for the caller

  // Writes the message as one line (a progress line on a terminal overwrites the previous one).
  // Returns only the message's own structured error; write failures of out are ignored.
  base::Error Display(std::ostream& out, bool is_terminal) const;
};
BOOST_DESCRIBE_STRUCT(JSONMessage, (),
                      (Stream, Status, Progress, ProgressMessage, ID, From, Time, TimeNano, Error, ErrorMessage, Aux))
NORVAK_TAGS(JSONMessage, {"Stream", R"(json:"stream,omitempty")"}, {"Status", R"(json:"status,omitempty")"},
            {"Progress", R"(json:"progressDetail,omitempty")"},
            {"ProgressMessage", R"(json:"progress,omitempty")"}, {"ID", R"(json:"id,omitempty")"},
            {"From", R"(json:"from,omitempty")"}, {"Time", R"(json:"time,omitempty")"},
            {"TimeNano", R"(json:"timeNano,omitempty")"}, {"Error", R"(json:"errorDetail,omitempty")"},
            {"ErrorMessage", R"(json:"error,omitempty")"}, {"Aux", R"(json:"aux,omitempty")"})

// Decodes messages from the source (0 bytes: its end) one after another and shows them on out:
// on a terminal each ID keeps one line, rewritten in place with cursor movements. Messages with
// auxiliary data go to aux when one is given. Success at the end of the input; else the decoding
// error or the error a displayed message carries.
using Source = std::function<base::Result<size_t>(char* buf, size_t cap)>;
base::Error DisplayJSONMessagesStream(const Source& in, std::ostream& out, uintptr_t terminalFd, bool isTerminal,
                                      const std::function<void(const JSONMessage&)>& aux);

// RFC 3339 with exactly nine fraction digits in the process's local zone ("Z" for offset 0).
std::string FormatLocalNanoFixed(int64_t unix_seconds, int64_t nanos);

}  // namespace norvak::engineclient::jsonmessage
