#include "common/pkg/logs/colors/colors.h"

namespace norvak::logs::colors {
namespace {

// One escape sequence: ESC or the one-character CSI (U+009B), then either an OSC-like
// sequence ended by BEL or a CSI/SGR sequence. The three control characters are raw in
// the pattern text.
constexpr std::string_view kPattern =
    "[\x1b\xc2\x9b][[\\]()#;?]*(?:(?:(?:[a-zA-Z\\d]*(?:;[a-zA-Z\\d]*)*)?\x07)"
    "|(?:(?:\\d{1,4}(?:;\\d{0,4})*)?[\\dA-PRZcf-ntqry=><~]))";

}  // namespace

Stripper::Stripper(bool byPattern) : re_(base::Regexp::MustCompile(kPattern)), byPattern_(byPattern) {}

std::string Stripper::Strip(std::string_view s) const {
  // Nearly every text holds no escape at all: it need not meet the pattern.
  if (!byPattern_ && !MayHoldSequence(s)) return std::string(s);
  return re_.ReplaceAllLiteralString(s, "");
}

}  // namespace norvak::logs::colors
