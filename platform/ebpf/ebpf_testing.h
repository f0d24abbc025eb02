// For tests: a loader that stands in for the kernel. It hands out the programs and maps a
// test names, records every call and close in one journal, and gives readers whose
// records the test feeds.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/ebpf/ebpf.h"

namespace norvak::platform::ebpf::testing {

// Collects lines in the order they are noted. The loader and the programs, maps, links and readers
// it makes hold the same journal through a shared_ptr, so a test can check order across objects,
// for instance that a link was detached before its program was closed. The mutex lets a reading
// task and the test note lines at the same time.
class Journal {
 public:
  void Note(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy taken under the lock, so the caller can walk it while other threads go on
  // noting lines.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class FakeProgram : public Program {
 public:
  FakeProgram(std::string name, std::shared_ptr<Journal> j, uint32_t type = 0, uint32_t attach = 0)
      : name_(std::move(name)), j_(std::move(j)), type_(type), attach_(attach) {}
  const std::string& Name() const override { return name_; }
  uint32_t Type() const override { return type_; }
  uint32_t AttachType() const override { return attach_; }
  base::Error Close() override {
    // closed_ silences a repeated Close, so one program object leaves at most one close line.
    if (!closed_) j_->Note("close program " + name_);
    closed_ = true;
    return {};
  }

 private:
  std::string name_;
  std::shared_ptr<Journal> j_;
  uint32_t type_, attach_;
  bool closed_ = false;
};

class FakeMap : public Map {
 public:
  FakeMap(std::string name, std::shared_ptr<Journal> j, base::Error updateErr)
      : name_(std::move(name)), j_(std::move(j)), updateErr_(std::move(updateErr)) {}
  const std::string& Name() const override { return name_; }
  // Builds one line from the raw bytes in hex. For a map "m", key {0x01, 0x00} and value {0xff},
  // the journal gets "update m 01 00 = ff". The bytes go nowhere else, and sizes are not checked
  // here as they are in the libbpf map.
  base::Error Update(std::span<const uint8_t> key, std::span<const uint8_t> value) override {
    std::string line = "update " + name_;
    for (auto b : key) line += base::Sprintf(" %02x", b);
    line += " =";
    for (auto b : value) line += base::Sprintf(" %02x", b);
    j_->Note(line);
    // The line is noted before the error is handed back, so a refused update shows in the journal
    // too.
    return updateErr_;
  }
  // Update stores nothing, so a lookup misses whatever was written before. It wraps the same
  // ErrKeyNotExist that the libbpf map wraps for an absent key, so callers take the same path.
  base::Result<std::vector<uint8_t>> Lookup(std::span<const uint8_t>) override {
    return base::Wrap(ErrKeyNotExist, "lookup");
  }
  base::Error Delete(std::span<const uint8_t>) override { return base::Wrap(ErrKeyNotExist, "delete"); }
  base::Result<std::vector<std::vector<uint8_t>>> Keys() override { return std::vector<std::vector<uint8_t>>{}; }
  base::Result<std::vector<uint8_t>> Pop() override { return base::Wrap(ErrKeyNotExist, "pop"); }
  base::Error Pin(const std::string& path) override {
    j_->Note("pin map " + name_ + " " + path);
    return {};
  }
  base::Error Close() override {
    if (!closed_) j_->Note("close map " + name_);
    closed_ = true;
    return {};
  }

 private:
  std::string name_;
  std::shared_ptr<Journal> j_;
  base::Error updateErr_;
  bool closed_ = false;
};

class FakeLink : public Link {
 public:
  FakeLink(std::string what, std::shared_ptr<Journal> j) : what_(std::move(what)), j_(std::move(j)) {}
  base::Error Pin(const std::string& path) override {
    j_->Note("pin link " + what_ + " " + path);
    return {};
  }
  // Detach and Close share closed_: the first of them is noted and the later one is silent. A
  // Detach followed by a Close therefore leaves just the "detach link" line.
  base::Error Detach() override {
    if (!closed_) j_->Note("detach link " + what_);
    closed_ = true;
    return {};
  }
  base::Error Close() override {
    if (!closed_) j_->Note("close link " + what_);
    closed_ = true;
    return {};
  }

 private:
  std::string what_;
  std::shared_ptr<Journal> j_;
  bool closed_ = false;
};

// Reads what the test feeds; blocks when there is nothing until fed or closed.
class FakeReader : public RingReader {
 public:
  explicit FakeReader(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  void Feed(base::Result<std::vector<uint8_t>> r) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(r));
    // Wakes a Read that is waiting on an empty queue; with no reader waiting, the item stays
    // queued for the next Read.
    cv_.notify_all();
  }
  // How many fed items were read.
  size_t Taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }
  base::Result<std::vector<uint8_t>> Read() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    // Closing wins over items still queued: after two Feeds and a Close, Read returns ErrClosed
    // and Taken stays at 0. The libbpf reader drops its pending records in the same way.
    if (closed_) return ErrClosed;
    auto r = std::move(items_.front());
    items_.pop_front();
    // Fed errors count as well as records, so a test can wait on Taken to learn that a failing
    // read was consumed.
    ++taken_;
    return r;
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    // Notes the line while holding mu_. The journal takes its own lock inside and calls nothing
    // back, so the two locks nest in one order.
    if (!closed_) j_->Note("close reader");
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::shared_ptr<Journal> j_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Result<std::vector<uint8_t>>> items_;
  size_t taken_ = 0;
  bool closed_ = false;
};

class FakeSpec : public CollectionSpec {
 public:
  FakeSpec(std::vector<ProgramSpec> p, std::vector<MapSpec> m) : p_(std::move(p)), m_(std::move(m)) {}
  std::vector<ProgramSpec> Programs() const override { return p_; }
  std::vector<MapSpec> Maps() const override { return m_; }
  base::Error RewriteConstants(const std::map<std::string, uint64_t>& values) override {
    // Replaces the values of an earlier call and checks no names, so unknown constants are
    // accepted here, unlike in the libbpf specification.
    constants = values;
    return {};
  }
  std::map<std::string, uint64_t> constants;

 private:
  std::vector<ProgramSpec> p_;
  std::vector<MapSpec> m_;
};

class FakeLoader : public Loader {
 public:
  // Must stay declared ahead of reader, whose initialiser copies this pointer: members are
  // initialised in order of declaration.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  // What each object (by the name given to LoadSpec, or the path) holds.
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> objects;
  // Each error that is set makes its own step fail: parsing, loading, attaching, opening a ring
  // reader, or updating a map. The step is noted in the journal first, so a test sees the attempt
  // as well as the failure.
  base::Error parseErr, loadErr, attachErr, readerErr, updateErr;
  // The attach (counted from 1) that fails with "attach failed"; 0 for none.
  int attachFailsAt = 0;
  // Program types and attach types by program name (0 for those not named).
  std::map<std::string, std::pair<uint32_t, uint32_t>> programTypes;
  // The reader the last NewRingReader made; the test feeds it.
  std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>(journal);
  // Readers of their own for the maps named here; the others share `reader`.
  std::map<std::string, std::shared_ptr<FakeReader>> readers;

  base::Result<std::unique_ptr<CollectionSpec>> LoadSpec(std::string_view name, std::span<const uint8_t>) override {
    journal->Note("parse " + std::string(name));
    return spec(std::string(name));
  }
  base::Result<std::unique_ptr<CollectionSpec>> LoadSpecFromFile(const std::string& path) override {
    journal->Note("open " + path);
    return spec(path);
  }
  base::Result<Collection> NewCollection(CollectionSpec& s) override {
    journal->Note("load");
    if (loadErr) return loadErr;
    Collection c;
    for (const auto& p : s.Programs()) {
      // The subscript adds a {0, 0} entry for a program the test did not name, which gives the
      // documented default of 0 for both types.
      auto t = programTypes[p.Name];
      c.Programs[p.Name] = std::make_unique<FakeProgram>(p.Name, journal, t.first, t.second);
    }
    // Each map receives updateErr as it stands at load time, so a test has to set it before
    // NewCollection for the maps to fail.
    for (const auto& m : s.Maps()) c.Maps[m.Name] = std::make_unique<FakeMap>(m.Name, journal, updateErr);
    return c;
  }
  base::Result<std::unique_ptr<Link>> Kprobe(const std::string& symbol, Program& p) override {
    return attach("kprobe " + symbol + " " + p.Name());
  }
  base::Result<std::unique_ptr<Link>> AttachLSM(Program& p) override { return attach("lsm " + p.Name()); }
  base::Result<std::unique_ptr<Link>> AttachCgroup(Program& p, const std::string& cgroup) override {
    return attach("cgroup " + cgroup + " " + p.Name());
  }
  base::Result<std::unique_ptr<Link>> AttachTracing(Program& p) override { return attach("tracing " + p.Name()); }
  base::Result<std::unique_ptr<Link>> AttachTCX(Program& p, int ifindex, bool ingress) override {
    return attach(base::Sprintf("tcx %d %s %s", ifindex, ingress ? "ingress" : "egress", p.Name()));
  }
  base::Result<std::unique_ptr<Map>> LoadPinnedMap(const std::string& path) override {
    journal->Note("open pin " + path);
    // Reports ENOENT for every path, even one that FakeMap::Pin was given, since Pin just notes
    // its line.
    return base::PathErrno("open pinned map", path, ENOENT);
  }
  base::Result<std::unique_ptr<RingReader>> NewRingReader(Map& m) override {
    journal->Note("reader " + m.Name());
    if (readerErr) return readerErr;
    // The test keeps its handle: the task owns a forwarding one.
    struct Shared : RingReader {
      explicit Shared(std::shared_ptr<FakeReader> r) : r_(std::move(r)) {}
      base::Result<std::vector<uint8_t>> Read() override { return r_->Read(); }
      // Handles that forward to the same FakeReader close together: closing one ends the reads of
      // the others, and a handle made later on that reader starts out closed. A test that needs
      // separate lifetimes gives each map its own entry in readers.
      base::Error Close() override { return r_->Close(); }
      std::shared_ptr<FakeReader> r_;
    };
    auto own = readers.find(m.Name());
    return std::unique_ptr<RingReader>(std::make_unique<Shared>(own != readers.end() ? own->second : reader));
  }

 private:
  // Turns an entry of objects into a FakeSpec: the first list names its programs, the second its
  // maps. parseErr is checked before the name is looked up, so it fails unknown objects too.
  base::Result<std::unique_ptr<CollectionSpec>> spec(const std::string& name) {
    if (parseErr) return parseErr;
    auto it = objects.find(name);
    if (it == objects.end()) return base::Errorf("no object %s", name);
    std::vector<ProgramSpec> p;
    // The section name is left empty, and the types come from the same table NewCollection uses,
    // so specification and loaded program agree unless the test changes the table in between.
    for (const auto& n : it->second.first) p.push_back({n, "", programTypes[n].first, programTypes[n].second});
    std::vector<MapSpec> m;
    for (const auto& n : it->second.second) m.push_back({n});
    return std::unique_ptr<CollectionSpec>(std::make_unique<FakeSpec>(std::move(p), std::move(m)));
  }
  int attaches_ = 0;
  base::Result<std::unique_ptr<Link>> attach(const std::string& what) {
    journal->Note(what);
    if (attachErr) return attachErr;
    // With attachFailsAt at 2, the first attach makes the counter 1 and succeeds, the second makes
    // it 2 and fails, and the third succeeds again. The counter starts from 1 at the first attach,
    // so 0 matches none. Attaches refused by attachErr return earlier and are not counted.
    if (++attaches_ == attachFailsAt) return base::Error::New("attach failed");
    return std::unique_ptr<Link>(std::make_unique<FakeLink>(what, journal));
  }
};

}  // namespace norvak::platform::ebpf::testing
