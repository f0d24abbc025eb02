/*
 * Keeps labelled counters and groups them into namespaces for collection. A namespace builds the
 * full metric name, creates the counter family and adds it to its own list; callers then pick one
 * counter by its label values and increment it. Separate locks guard the namespace's list and each
 * family's table, while the counts are atomic and change without a lock.
 */
#include "registry/metrics/metrics.h"

#include <numeric>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/panic.h"

namespace norvak::registry::metrics {
namespace {

class counter : public Counter {
 public:
  void Inc(const std::vector<double>& values) override {
    // No arguments count as 1; otherwise the values are summed, so {2, 0.5} adds 2.5.
    double add = values.empty() ? 1 : std::accumulate(values.begin(), values.end(), 0.0);
    double cur = value_.load();
    // A failed exchange reloads cur with the present value, so the loop needs no body and no
    // concurrent increment is lost.
    while (!value_.compare_exchange_weak(cur, cur + add)) {
    }
  }
  double Value() const { return value_.load(); }

 private:
  std::atomic<double> value_{0};
};

class counterVec : public LabeledCounter, public Collector {
 public:
  counterVec(std::string full_name, std::string help, std::vector<std::string> labels)
      : full_name_(std::move(full_name)), help_(std::move(help)), labels_(std::move(labels)) {}

  std::shared_ptr<Counter> WithValues(const std::vector<std::string>& values) override {
    // One value is needed per label, in the order the labels were declared; any other number
    // panics before the table is touched.
    if (values.size() != labels_.size()) {
      base::ThrowPanic(base::Errorf("inconsistent label cardinality: expected %d label values but got %d in %v",
                                    labels_.size(), values.size(), values));
    }
    std::lock_guard lock(mu_);
    auto& c = counters_[values];
    // Created on first use, so later calls with the same values share one counter. {"a", "b"} and
    // {"b", "a"} are different keys.
    if (!c) c = std::make_shared<counter>();
    return c;
  }
  std::string FullName() const override { return full_name_; }
  std::string Help() const override { return help_; }
  std::map<std::vector<std::string>, double> Collect() const override {
    // The lock holds the set of counters still, but not their values: increments may go on during
    // the copy.
    std::lock_guard lock(mu_);
    std::map<std::vector<std::string>, double> out;
    for (const auto& [k, c] : counters_) out[k] = c->Value();
    return out;
  }

 private:
  std::string full_name_;
  std::string help_;
  std::vector<std::string> labels_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::shared_ptr<counter>> counters_;
};

std::string makeName(const std::string& name, const std::string& unit) { return base::Sprintf("%s_%s", name, unit); }

}  // namespace

Namespace::Namespace(std::string name, std::string subsystem, std::map<std::string, std::string> labels)
    : name_(std::move(name)), subsystem_(std::move(subsystem)), labels_(std::move(labels)) {}

std::shared_ptr<Namespace> NewNamespace(std::string name, std::string subsystem,
                                        std::map<std::string, std::string> labels) {
  return std::make_shared<Namespace>(std::move(name), std::move(subsystem), std::move(labels));
}

std::shared_ptr<LabeledCounter> Namespace::NewLabeledCounter(const std::string& name, const std::string& help,
                                                             const std::vector<std::string>& labels) {
  std::string full = makeName(name, "total");
  // The subsystem goes on before the namespace name so that the latter ends up in front: in
  // StorageNamespace(), "cache" becomes "cache_total", "storage_cache_total" and then
  // "registry_storage_cache_total". An empty part adds no underscore.
  if (!subsystem_.empty()) full = subsystem_ + "_" + full;
  if (!name_.empty()) full = name_ + "_" + full;
  auto vec = std::make_shared<counterVec>(full, help, labels);
  // The namespace shares ownership, so the family stays collectable after the caller drops its
  // pointer.
  Add(vec);
  return vec;
}

void Namespace::Add(std::shared_ptr<Collector> collector) {
  std::lock_guard lock(mu_);
  metrics_.push_back(std::move(collector));
}

std::vector<std::shared_ptr<Collector>> Namespace::Metrics() const {
  std::lock_guard lock(mu_);
  // Returns a copy of the list, so callers can walk it without holding the lock.
  return metrics_;
}

Namespace& StorageNamespace() {
  // Built on first use and not destroyed at exit, so other static objects can still use it while
  // they are torn down.
  static base::NoDestructor<Namespace> ns("registry", "storage", std::map<std::string, std::string>{});
  return *ns;
}

}  // namespace norvak::registry::metrics
