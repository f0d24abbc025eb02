// What other programs send to the collector's sockets, decoded as the receiver decodes it and
// handed to the processors.
#include <cstdint>

#include "common/pkg/otel/collector/processor/processor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::otel::collector::processor;
  static composecmd::Processor cmd(norvak::base::Context::Background(),
                                   {250, std::chrono::hours(8), 10, {"ps", "exec", "stats"}});
  static auto limit = metriclimit::Processor::New({100, std::chrono::hours(24), ""});
  Traces t;
  if (t.ParseFromArray(data, static_cast<int>(size))) cmd.ProcessTraces(t);
  Metrics m;
  if (m.ParseFromArray(data, static_cast<int>(size))) (*limit)->ProcessMetrics(m);
  Logs l;
  if (l.ParseFromArray(data, static_cast<int>(size))) (void)merge::ProcessLogs({{"build_identifier", "backend"}}, l);
  return 0;
}
