/*
 * Reads one record in a single forward pass, adding a field at each separator until an unquoted
 * line break or the end of input.
 */
#include "base/csv.h"

namespace norvak::base {

namespace {
// The line counts the blank lines skipped before the record; the column is a byte position from 1
// within the record.
Error csvError(size_t line, size_t col, const char* what) {
  return Error::New("parse error on line " + std::to_string(line) + ", column " + std::to_string(col) + ": " + what);
}
}  // namespace

Result<std::vector<std::string>> ReadCSVRecord(std::string_view in, char sep) {
  size_t line = 1;
  while (!in.empty() && (in[0] == '\n' || in.starts_with("\r\n"))) {
    in.remove_prefix(in[0] == '\n' ? 1 : 2);
    ++line;
  }
  if (in.empty()) return Error::New("EOF");
  std::vector<std::string> fields;
  size_t i = 0;
  // A carriage return without a line feed after it is ordinary data.
  auto atEnd = [&in](size_t at) { return at >= in.size() || in[at] == '\n' || in.substr(at).starts_with("\r\n"); };
  while (true) {
    std::string field;
    if (i < in.size() && in[i] == '"') {
      ++i;
      while (true) {
        if (i >= in.size()) return csvError(line, i + 1, "extraneous or missing \" in quoted-field");
        if (in[i] == '"') {
          if (i + 1 < in.size() && in[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += in[i++];
      }
      if (!atEnd(i) && in[i] != sep) return csvError(line, i + 1, "extraneous or missing \" in quoted-field");
    } else {
      while (!atEnd(i) && in[i] != sep) {
        if (in[i] == '"') return csvError(line, i + 1, "bare \" in non-quoted-field");
        field += in[i++];
      }
    }
    fields.push_back(std::move(field));
    // After a final separator the loop runs once more and adds an empty last field.
    if (atEnd(i)) return fields;
    ++i;  // the separator
  }
}

}  // namespace norvak::base
