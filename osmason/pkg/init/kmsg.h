// The kernel's log into the log ring: records of /dev/kmsg, less the interface chatter that
// would flood it, each dropped run counted on the next line that is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace norvak::osmason::init {

struct KmsgRecord {
  int priority = 0;
  uint64_t seq = 0;
  base::Time time;
  std::string text;
};

// One record as /dev/kmsg gives it ("6,1234,5678901,-;text"); boot is the wall-clock time of
// the boot. Nothing for a line that is not a record.
std::optional<KmsgRecord> ParseKmsg(std::string_view line, base::Time boot);

// Which lines a record gives: none for the filtered messages, else "... %d messages
// dropped ..." when some were, then the text without surrounding white space.
class KmsgFilter {
 public:
  std::vector<std::string> Lines(const std::string& text);

 private:
  int suppressed_ = 0;
};

}  // namespace norvak::osmason::init
