// The eBPF loader: object files parsed from bytes or a file, loaded into the kernel (where
// the verifier checks them), map updates, kprobe and LSM attachments and ring-buffer
// readers. Every handle closes on its own; the code above is written against these
// interfaces so that a test can stand in for the kernel.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvak::platform::ebpf {

// Read's error once the reader is closed (also for a read blocked when it closes).
extern const base::Error ErrClosed;
// What lookups and deletes of a missing key (and pops of an empty queue) wrap.
extern const base::Error ErrKeyNotExist;

class Program {
 public:
  virtual ~Program() = default;
  virtual const std::string& Name() const = 0;
  // BPF_PROG_TYPE_* and BPF_* attach type the object gave the program.
  virtual uint32_t Type() const { return 0; }
  virtual uint32_t AttachType() const { return 0; }
  // Releases the program; a second close does nothing.
  virtual base::Error Close() = 0;
};

class Map {
 public:
  virtual ~Map() = default;
  virtual const std::string& Name() const = 0;
  // BPF_MAP_TYPE_*.
  virtual uint32_t Type() const { return 0; }
  // Creates or replaces the entry of key.
  virtual base::Error Update(std::span<const uint8_t> key, std::span<const uint8_t> value) = 0;
  // The value of key; ErrKeyNotExist (wrapped) when there is none.
  virtual base::Result<std::vector<uint8_t>> Lookup(std::span<const uint8_t> key) = 0;
  // ErrKeyNotExist (wrapped) when there is no such key.
  virtual base::Error Delete(std::span<const uint8_t> key) = 0;
  // Every key, read before any is returned.
  virtual base::Result<std::vector<std::vector<uint8_t>>> Keys() = 0;
  // Takes the next value of a queue; ErrKeyNotExist (wrapped) when it is empty.
  virtual base::Result<std::vector<uint8_t>> Pop() = 0;
  // Pins the map at path of a BPF file system; it then outlives this handle and its process.
  virtual base::Error Pin(const std::string& path) = 0;
  virtual base::Error Close() = 0;
};

// An attachment: the program runs at its hook until the link is closed (or, once pinned,
// until its pin is removed too).
class Link {
 public:
  virtual ~Link() = default;
  virtual base::Error Pin(const std::string& path) = 0;
  // Detaches the program (pinned or not) and closes the link.
  virtual base::Error Detach() = 0;
  virtual base::Error Close() = 0;
};

class RingReader {
 public:
  virtual ~RingReader() = default;
  // The next record, waiting for one; ErrClosed once Close has been called (from any thread).
  virtual base::Result<std::vector<uint8_t>> Read() = 0;
  virtual base::Error Close() = 0;
};

struct ProgramSpec {
  std::string Name;
  std::string Section;
  uint32_t Type = 0;        // BPF_PROG_TYPE_*
  uint32_t AttachType = 0;  // BPF_*
};
struct MapSpec {
  std::string Name;
  uint32_t Type = 0;  // BPF_MAP_TYPE_*
  uint32_t KeySize = 0;
  uint32_t ValueSize = 0;
  uint32_t MaxEntries = 0;
};

// A parsed object file, not yet in the kernel.
class CollectionSpec {
 public:
  virtual ~CollectionSpec() = default;
  virtual std::vector<ProgramSpec> Programs() const = 0;
  virtual std::vector<MapSpec> Maps() const = 0;
  // Whether the object's records are little-endian.
  virtual bool LittleEndian() const { return true; }
  // Sets read-only globals ("const volatile" in the program) before the load; each must be
  // a 64-bit variable of the object.
  virtual base::Error RewriteConstants(const std::map<std::string, uint64_t>& values) = 0;
};

// What loading a specification made, by name. Members move out into typed records; what is
// left is closed by Close.
struct Collection {
  std::map<std::string, std::unique_ptr<Program>> Programs;
  std::map<std::string, std::unique_ptr<Map>> Maps;

  // Closes every member left, programs first; the first error.
  base::Error Close();
};

class Loader {
 public:
  virtual ~Loader() = default;
  // name: how messages call the object.
  virtual base::Result<std::unique_ptr<CollectionSpec>> LoadSpec(std::string_view name,
                                                                 std::span<const uint8_t> object) = 0;
  virtual base::Result<std::unique_ptr<CollectionSpec>> LoadSpecFromFile(const std::string& path) = 0;
  // Loads every map and program of spec into the kernel; kernel types are resolved against
  // the running kernel's BTF. A specification loads once.
  virtual base::Result<Collection> NewCollection(CollectionSpec& spec) = 0;
  virtual base::Result<std::unique_ptr<Link>> Kprobe(const std::string& symbol, Program& program) = 0;
  virtual base::Result<std::unique_ptr<Link>> AttachLSM(Program& program) = 0;
  // Attaches program to the cgroup v2 folder at its own attach type.
  virtual base::Result<std::unique_ptr<Link>> AttachCgroup(Program& program, const std::string& cgroup) = 0;
  // Attaches a tracing program (function entry or exit) to its target function.
  virtual base::Result<std::unique_ptr<Link>> AttachTracing(Program& program) = 0;
  // Attaches a traffic-control program to the ingress (or egress) of interface ifindex.
  virtual base::Result<std::unique_ptr<Link>> AttachTCX(Program& program, int ifindex, bool ingress) = 0;
  // Opens the map pinned at path; a missing pin is a wrapped ENOENT (base::IsNotExist).
  virtual base::Result<std::unique_ptr<Map>> LoadPinnedMap(const std::string& path) = 0;
  // A reader of the ring-buffer map events.
  virtual base::Result<std::unique_ptr<RingReader>> NewRingReader(Map& events) = 0;
};

// The loader over libbpf and this process's kernel.
Loader& Libbpf();

}  // namespace norvak::platform::ebpf
