// "CRAFTMILL_COLORS" as a user may set it: whatever the text, every colour it leaves is empty, a
// name's sequence or one of the 256-colour cube; and the fields of a record that reads, written
// again with every field quoted, read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/csv.h"
#include "base/regex.h"
#include "buildengine/util/progress/progressui/progressui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ui = norvak::buildengine::util::progress::progressui;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ui::termSettings s;
  ui::setUserDefinedTermColors(s, text);
  static const norvak::base::Regexp& named =
      *new norvak::base::Regexp(norvak::base::Regexp::MustCompile("^\x1b\\[(3[0-9]|9[0-7])m$"));
  for (const std::string* c : {&s.colorRun, &s.colorCancel, &s.colorError, &s.colorWarning}) {
    if (c->empty() || named.MatchString(*c)) continue;
    if (!c->starts_with("\x1b[38;5;") || !c->ends_with("m")) std::abort();
    int n = std::atoi(c->c_str() + 7);
    if (n < 16 || n > 231) std::abort();
  }
  auto fields = norvak::base::ReadCSVRecord(text, ':');
  if (!fields.ok()) return 0;
  std::string again;
  for (size_t i = 0; i < fields->size(); ++i) {
    if (i) again += ':';
    again += '"';
    for (char ch : (*fields)[i]) again += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    again += '"';
  }
  auto back = norvak::base::ReadCSVRecord(again, ':');
  if (!back.ok() || *back != *fields) std::abort();
  return 0;
}
