/*
 * Passes ring buffer records to a handler that runs in the caller's loop, while a separate task
 * does the blocking reads, so the loop can also end with the context.
 */
#include "osmason/pkg/init/ebpf/ring.h"

#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/task.h"

namespace norvak::osmason::init::ebpf {

void ConsumeRing(const base::Context& ctx, platform::ebpf::RingReader& reader, const logger::ComponentLogger& log,
                 const RecordHandler& handle) {
  using Record = base::Result<std::vector<uint8_t>>;
  // Unbuffered: a record waits for the loop to take it, or is given up once the loop is gone.
  base::Channel<Record> records(0);
  base::TaskGroup readers(ctx);
  readers.Go("ringbuf reader", [&reader, &records](const base::Context& c) {
    while (!c.IsDone()) {
      Record r = reader.Read();
      bool closed = !r.ok() && base::Is(r.error(), platform::ebpf::ErrClosed);
      // A closed error is sent before the task returns; otherwise the loop would go on waiting for
      // a record until the context ended.
      if (records.Send(std::move(r), c)) return;
      if (closed) return;
    }
  });
  while (!ctx.IsDone()) {
    std::optional<Record> r = records.Recv(ctx);
    if (!r) break;
    if (r->ok()) {
      handle(**r);
      continue;
    }
    if (base::Is(r->error(), platform::ebpf::ErrClosed)) {
      log.Info("ringbuf closed, exiting...");
      break;
    }
    log.Infof("reading from reader: %s", r->error());
  }
  // Comes before Stop because closing wakes a Read that is still waiting.
  reader.Close().IgnoreError();
  readers.Stop();
}

}  // namespace norvak::osmason::init::ebpf
