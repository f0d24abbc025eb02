/*
 * Turns a log entry into text in two ways: a readable line with the source's semicolons escaped,
 * and the JSON line of the query socket. The JSON is put together key by key, so a field added to
 * LogEntry must be added here too.
 */
#include "common/pkg/logs/ring/ring.h"

#include "base/format.h"

NORVAK_JSON_INSTANTIATE(norvak::logs::ring::LogEntry);
NORVAK_JSON_INSTANTIATE(norvak::logs::ring::Request);
NORVAK_JSON_INSTANTIATE(norvak::logs::ring::Ack);

namespace norvak::logs::ring {

std::string LogEntry::String() const {
  std::string src;
  // Source "a;b" becomes "a\;b", so its semicolon is not taken for a separator.
  for (char c : Source) {
    if (c == ';') src += '\\';
    src += c;
  }
  return base::FormatRFC3339Nano(Time) + ";" + src + ";" + Msg;
}

void AppendEntryJSON(std::string& out, const LogEntry& e) {
  out += "{\"time\":";
  base::json::detail::AppendTime(out, e.Time).IgnoreError();  // never fails
  out += ",\"source\":";
  base::json::detail::AppendString(out, e.Source, true);
  out += ",\"msg\":";
  base::json::detail::AppendString(out, e.Msg, true);
  out += e.Closed ? ",\"closed\":true" : ",\"closed\":false";
  out += ",\"dropped\":";
  out += std::to_string(e.Dropped);
  out += ",\"seqid\":";
  out += std::to_string(e.SeqID);
  out += e.RequestAck ? ",\"request_ack\":true}\n" : ",\"request_ack\":false}\n";
}

}  // namespace norvak::logs::ring
