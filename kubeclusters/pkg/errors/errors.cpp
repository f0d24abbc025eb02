/*
 * Builds errors that carry a captured stack and link to their cause, joins several into one, and
 * runs tasks concurrently while gathering their errors. Wrapping forms a chain that Cause,
 * StackTrace and Errors walk through Unwrap, testing the concrete type with dynamic_cast. An
 * aggregate from NewAggregate sits under a stack-carrying wrapper, and that layer decides whether
 * a later call flattens it or keeps it whole. The concurrent runners share a mutex-guarded queue
 * with their tasks, so arrival order decides which failure counts as first.
 */
#include "kubeclusters/pkg/errors/errors.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "base/task.h"

namespace norvak::kubeclusters::pkg::errors {
namespace {

class Fundamental : public base::ErrorImpl, public StackTracer {
 public:
  Fundamental(std::string msg, base::CapturedStack stack) : msg_(std::move(msg)), stack_(std::move(stack)) {}
  std::string Message() const override { return msg_; }
  const base::CapturedStack& StackTrace() const override { return stack_; }

 private:
  std::string msg_;
  base::CapturedStack stack_;
};

// A cause with a stack and, when given, a message of its own in front of the cause's.
class Withed : public base::ErrorImpl, public StackTracer {
 public:
  Withed(Error cause, std::string msg, bool hasMsg, base::CapturedStack stack)
      : cause_(std::move(cause)), msg_(std::move(msg)), hasMsg_(hasMsg), stack_(std::move(stack)) {}
  std::string Message() const override { return hasMsg_ ? msg_ + ": " + cause_.Message() : cause_.Message(); }
  Error Unwrap() const override { return cause_; }
  const base::CapturedStack& StackTrace() const override { return stack_; }

 private:
  Error cause_;
  std::string msg_;
  // Kept apart from msg_ because an empty message still counts: Wrap with "" yields ": cause",
  // while WithStack yields the cause's text unchanged.
  bool hasMsg_;
  base::CapturedStack stack_;
};

// Depth-first over this library's aggregates and the members of any other joined error.
void visit(const Error& err, const std::function<bool(const Error&)>& fn, int depth = 0) {
  if (depth > 1000) return;
  if (auto* a = dynamic_cast<const Aggregate*>(err.get())) {
    for (const auto& e : a->Errors()) visit(e, fn, depth + 1);
    return;
  }
  fn(err);
}

}  // namespace

Error New(std::string message) { return Error(std::make_shared<Fundamental>(std::move(message), base::CaptureStack(1))); }

Error WithStack(const Error& err) {
  if (!err) return {};
  return Error(std::make_shared<Withed>(err, "", false, base::CaptureStack(1)));
}

Error Wrap(const Error& err, std::string_view message) {
  if (!err) return {};
  return Error(std::make_shared<Withed>(err, std::string(message), true, base::CaptureStack(1)));
}

Error Cause(const Error& err) {
  Error e = err;
  for (int i = 0; i < 10000; ++i) {
    Error next = e.Unwrap();
    // Stops at the last error that has a cause to give, or at one that unwraps to itself; the loop
    // bound ends longer cycles.
    if (!next || next == e) break;
    e = next;
  }
  return e;
}

// The pointer refers to a stack stored inside an error of the chain, so the caller must keep err
// alive while using it.
const base::CapturedStack* StackTrace(const Error& err) {
  Error e = err;
  for (int i = 0; e && i < 10000; ++i) {
    if (auto* t = dynamic_cast<const StackTracer*>(e.get())) return &t->StackTrace();
    e = e.Unwrap();
  }
  return nullptr;
}

// Repeated texts are listed once, in order of first appearance: members a, b, a give "[a, b]", and
// a, a give plain "a" without brackets.
std::string Aggregate::Message() const {
  if (errs_.empty()) return "";
  if (errs_.size() == 1) return errs_[0].Message();
  std::set<std::string> seen;
  std::vector<std::string> texts;
  for (const auto& e : errs_) {
    visit(e, [&](const Error& one) {
      std::string m = one.Message();
      if (seen.insert(m).second) texts.push_back(std::move(m));
      return true;
    });
  }
  if (texts.size() == 1) return texts[0];
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + texts[i];
  return out + "]";
}

bool Aggregate::Is(const Error& target) const {
  bool found = false;
  for (const auto& e : errs_) {
    visit(e, [&](const Error& one) {
      // The walk continues after a match, so the found check spares the remaining comparisons.
      if (!found && base::Is(one, target)) found = true;
      return true;
    });
  }
  return found;
}

Error NewAggregate(std::vector<Error> errs) {
  std::vector<Error> flat;
  std::function<void(const Error&, int)> add = [&](const Error& e, int depth) {
    if (!e) return;
    // At the depth limit an aggregate is kept as an entry instead of being opened, so its errors
    // are not lost.
    if (auto* a = dynamic_cast<const Aggregate*>(e.get()); a && depth < 1000) {
      for (const auto& m : a->Errors()) add(m, depth + 1);
      return;
    }
    flat.push_back(e);
  };
  for (const auto& e : errs) add(e, 0);
  if (flat.empty()) return {};
  if (flat.size() == 1) return WithStack(flat[0]);
  // The stack layer hides the aggregate from the cast above, so passing this result to
  // NewAggregate again keeps it as one nested entry.
  return WithStack(Error(std::make_shared<Aggregate>(std::move(flat))));
}

std::vector<Error> Errors(const Error& err) {
  if (!err) return {};
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* a = dynamic_cast<const Aggregate*>(e.get())) return a->Errors();
    // Only this library's wrappers are looked through; at any other error the search ends and err
    // itself, wrappers included, is the single entry.
    if (!dynamic_cast<const Withed*>(e.get())) break;
  }
  return {err};
}

namespace {
// Results in arrival order; shared with the tasks, which may outlive the caller.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Error> results;
};
}  // namespace

Error UntilErrorConcurrent(std::vector<Task> tasks) {
  auto q = std::make_shared<Queue>();
  // The tasks are not waited for once one fails: they belong to the process's task group and
  // keep their queue alive.
  for (auto& t : tasks) {
    base::ProcessTasks().Go("kubeclusters task", [q, t = std::move(t)](const base::Context&) {
      // The task runs before the lock is taken, so tasks do not hold each other up.
      Error e = t();
      std::lock_guard lock(q->mu);
      q->results.push_back(std::move(e));
      q->cv.notify_all();
    });
  }
  // Moving the tasks out leaves the vector's size unchanged, so it still tells how many results to
  // expect. With no tasks the loop is skipped and the result is empty.
  for (size_t taken = 0; taken < tasks.size(); ++taken) {
    std::unique_lock lock(q->mu);
    // The predicate covers a result queued before this wait began, whose notification would
    // otherwise be missed.
    q->cv.wait(lock, [&] { return !q->results.empty(); });
    Error e = std::move(q->results.front());
    q->results.pop_front();
    if (e) return e;
  }
  return {};
}

namespace {

// Every task on its own thread, all joined; the results in arrival order.
std::deque<Error> runAll(std::vector<Task> tasks) {
  auto q = std::make_shared<Queue>();
  std::vector<base::Task> threads;
  for (auto& t : tasks) {
    threads.emplace_back("cluster task", [q, t = std::move(t)] {
      Error e = t();
      std::lock_guard lock(q->mu);
      q->results.push_back(std::move(e));
    });
  }
  for (auto& th : threads) th.Join();
  // After the joins no task can still touch the queue, so it is moved out without the lock.
  return std::move(q->results);
}

}  // namespace

Error FirstErrorConcurrent(std::vector<Task> tasks) {
  for (auto& e : runAll(std::move(tasks))) {
    if (e) return e;
  }
  return {};
}

Error AggregateConcurrent(std::vector<Task> tasks) {
  std::vector<Error> failed;
  for (auto& e : runAll(std::move(tasks))) {
    if (e) failed.push_back(e);
  }
  if (failed.empty()) return {};
  // A lone failure is returned as it came, without the extra stack layer NewAggregate would add.
  if (failed.size() == 1) return failed[0];
  return NewAggregate(std::move(failed));
}

}  // namespace norvak::kubeclusters::pkg::errors
