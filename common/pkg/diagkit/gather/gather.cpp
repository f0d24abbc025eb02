#include "common/pkg/diagkit/gather/gather.h"

#include <time.h>

#include <condition_variable>
#include <mutex>

#include "base/json.h"
#include "base/json_any.h"
#include "base/no_destructor.h"
#include "base/task.h"
#include "base/time.h"
#include "common/pkg/logger/formatter.h"

namespace norvak::diagkit::gather {
namespace {

// The diagnostics log: every line of the process logger, formatted as in the log file.
class Capture final : public logger::Hook {
 public:
  std::vector<logger::Level> Levels() override {
    return {logger::Level::Panic, logger::Level::Fatal, logger::Level::Error, logger::Level::Warn,
            logger::Level::Info,  logger::Level::Debug, logger::Level::Trace};
  }
  base::Error Fire(const logger::Entry& entry) override {
    std::string line;
    formatter_.Append(line, entry);
    std::lock_guard lock(mu_);
    buffer_ += line;
    return {};
  }
  std::string Snapshot() {
    std::lock_guard lock(mu_);
    return buffer_;
  }

 private:
  logger::desktopFormatter formatter_{"", false, logger::FileTimeLayout};
  std::mutex mu_;
  std::string buffer_;
};

std::shared_ptr<Capture>& TheCapture() {
  static base::NoDestructor<std::shared_ptr<Capture>> capture;
  return *capture;
}

}  // namespace

void CaptureLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    TheCapture() = std::make_shared<Capture>();
    logger::ProcessLogger()->AddHook(TheCapture());
  });
}

void LogWrite(ArchiveWriter& w, std::string_view name) {
  const auto& capture = TheCapture();
  w.WriteString(capture ? capture->Snapshot() : std::string(), name.empty() ? "diagkit.log" : name);
}

logger::ComponentLogger Log(std::string_view kind) {
  logger::ComponentLogger log(logger::ProcessLogger());
  return kind.empty() ? log : log.WithField("type", std::string(kind));
}

std::string toJSONAny(const base::json::Any& value) { return toJSON(value); }

void Append(Gatherers& list, const Gatherers& more) { list.insert(list.end(), more.begin(), more.end()); }

std::vector<std::string> appendDir(std::vector<std::string> list, const std::function<base::Result<std::string>()>& locator,
                                   std::string_view what) {
  auto dir = locator();
  if (!dir.ok()) {
    Log("desktopGather").Warnln("Cannot find " + std::string(what) + ":", dir.error());
    return list;
  }
  list.push_back(dir.value());
  return list;
}

std::string getValue(const std::map<std::string, base::json::Any>& m, std::string_view key, std::string_view what) {
  auto it = m.find(std::string(key));
  if (it != m.end() && it->second.is_string()) return it->second.get<std::string>();
  Log().Warnf("Could not get string %q in %q", key, what);
  return "";
}

std::string noSlash(const std::vector<std::string>& parts) {
  std::string s = base::Join(parts, "-");
  for (char& c : s) {
    if (c == '/') c = '-';
  }
  return s;
}

void runInParallel(const base::Context& ctx, int workers, std::vector<std::function<void(const base::Context&)>> jobs) {
  // Shared with the workers, which may outlive this call when ctx ends first.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::function<void(const base::Context&)>> jobs;
    size_t next = 0;
    int left = 0;
  };
  auto st = std::make_shared<State>();
  st->jobs = std::move(jobs);
  st->left = workers;
  for (int i = 0; i < workers; ++i) {
    // The process owns the workers: a gatherer that never returns is joined at exit.
    base::ProcessTasks().Go("gather-worker", [st, ctx](const base::Context&) {
      // Counted out on every way out, a panicking job included, so the caller never waits
      // for a worker that is gone.
      struct Leave {
        State& st;
        ~Leave() {
          std::lock_guard lock(st.mu);
          if (--st.left == 0) st.cv.notify_all();
        }
      } leave{*st};
      for (;;) {
        std::function<void(const base::Context&)> job;
        {
          std::lock_guard lock(st->mu);
          // An idle worker takes the next job only while the run goes on: list order is
          // start order, and nothing starts once ctx has ended.
          if (ctx.IsDone() || st->next == st->jobs.size()) break;
          job = std::move(st->jobs[st->next++]);
        }
        job(ctx);
      }
    });
  }
  auto wake = base::AfterFuncScoped(ctx, [st] {
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->left == 0 || ctx.IsDone(); });
}

void Gatherers::Gather(const base::Context& ctx, std::shared_ptr<ArchiveWriter> w) const {
  const auto start = base::Now();
  auto log = Log("list");
  log.Infof("Start gathering list of %d elements", size());
  std::vector<std::function<void(const base::Context&)>> jobs;
  for (const GathererPtr& g : *this) {
    jobs.push_back([g, w, log](const base::Context& c) {
      const std::string name = g->String();
      log.Infof("Gathering %s", name);
      const auto t = base::Now();
      try {
        g->Gather(c, *w);
      } catch (const std::exception& e) {
        // A gatherer never fails the bundle: the others go on.
        log.Errorf("Gathering %s failed: %s", name, e.what());
      }
      log.Infof("Gathering %s took %s", name, base::FormatDuration(base::Now() - t));
    });
  }
  runInParallel(ctx, 4, std::move(jobs));
  if (ctx.IsDone()) {
    log.Warnf("Gatherers stopped after %s, with: %s", base::FormatDuration(base::Now() - start), ctx.Err().Message());
  } else {
    log.Infof("All %d gatherers finished in %s", size(), base::FormatDuration(base::Now() - start));
  }
}

std::string TimeText(base::Time t, bool utc) {
  const auto ns = base::UnixNano(t);
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  if (utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  char head[32];
  strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = head;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 9 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  char zone[32];
  strftime(zone, sizeof zone, " %z %Z", &tm);
  out += zone;
  if (utc) out.replace(out.size() - 3, 3, "UTC");
  return out;
}

}  // namespace norvak::diagkit::gather
