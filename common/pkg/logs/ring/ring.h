// The records of the VM's log ring as its query socket carries them: the reader's request and
// acknowledgement, and the entries the ring answers with. The ring inside the VM writes them
// and corehost's log copier reads them, so both sides take them from here.
#pragma once

#include <cstdint>
#include <string>

#include "base/describe.h"
#include "base/json_extern.h"
#include "base/time.h"

namespace norvak::logs::ring {

struct LogEntry {
  base::Time Time;
  std::string Source;
  std::string Msg;
  bool Closed = false;
  int64_t Dropped = 0;
  uint64_t SeqID = 0;
  bool RequestAck = false;

  // "time;source;msg", ";" in the source written as "\;".
  std::string String() const;
  bool operator==(const LogEntry&) const = default;
};
BOOST_DESCRIBE_STRUCT(LogEntry, (), (Time, Source, Msg, Closed, Dropped, SeqID, RequestAck))
NORVAK_TAGS(LogEntry, {"Time", R"(json:"time")"}, {"Source", R"(json:"source")"}, {"Msg", R"(json:"msg")"},
            {"Closed", R"(json:"closed")"}, {"Dropped", R"(json:"dropped")"}, {"SeqID", R"(json:"seqid")"},
            {"RequestAck", R"(json:"request_ack")"})

// One entry as the ring writes it, with all seven keys and a line feed. Written by hand: the ring
// writes every line of the VM, and this form costs no record walk.
void AppendEntryJSON(std::string& out, const LogEntry& e);

// The reader's one request: "dump", "follow" or "dump-and-follow".
struct Request {
  std::string Type;
};
BOOST_DESCRIBE_STRUCT(Request, (), (Type))
NORVAK_TAGS(Request, {"Type", R"(json:"command")"})

// The reader's acknowledgement of an entry that asked for one.
struct Ack {
  uint64_t SeqID = 0;
};
BOOST_DESCRIBE_STRUCT(Ack, (), (SeqID))
NORVAK_TAGS(Ack, {"SeqID", R"(json:"seqid")"})

}  // namespace norvak::logs::ring

NORVAK_JSON_EXTERN(norvak::logs::ring::LogEntry);
NORVAK_JSON_EXTERN(norvak::logs::ring::Request);
NORVAK_JSON_EXTERN(norvak::logs::ring::Ack);
