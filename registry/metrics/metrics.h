// Counters in a namespace of metrics, and the registry's storage namespace. The counts stay in
// memory: no exporter is handed the namespace.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace norvak::registry::metrics {

class Counter {
 public:
  virtual ~Counter() = default;
  // One with no values; their sum otherwise.
  virtual void Inc(const std::vector<double>& values = {}) = 0;
};

class LabeledCounter {
 public:
  virtual ~LabeledCounter() = default;
  // The counter of exactly these label values, one per label name; made on first use.
  virtual std::shared_ptr<Counter> WithValues(const std::vector<std::string>& values) = 0;
};

// A collector of the namespace: its full name, help text and current values by label values.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::string FullName() const = 0;
  virtual std::string Help() const = 0;
  virtual std::map<std::vector<std::string>, double> Collect() const = 0;
};

class Namespace {
 public:
  Namespace(std::string name, std::string subsystem, std::map<std::string, std::string> labels);
  std::shared_ptr<LabeledCounter> NewLabeledCounter(const std::string& name, const std::string& help,
                                                    const std::vector<std::string>& labels);
  void Add(std::shared_ptr<Collector> collector);
  std::vector<std::shared_ptr<Collector>> Metrics() const;

 private:
  std::string name_;
  std::string subsystem_;
  std::map<std::string, std::string> labels_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> metrics_;
};

std::shared_ptr<Namespace> NewNamespace(std::string name, std::string subsystem,
                                        std::map<std::string, std::string> labels = {});

// "registry" / "storage", made while the process starts.
Namespace& StorageNamespace();

}  // namespace norvak::registry::metrics
