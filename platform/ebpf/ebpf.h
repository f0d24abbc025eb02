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

class Program {
 public:
  virtual ~Program() = default;
  virtual const std::string& Name() const = 0;
  // Releases the program; a second close does nothing.
  virtual base::Error Close() = 0;
};

class Map {
 public:
  virtual ~Map() = default;
  virtual const std::string& Name() const = 0;
  // Creates or replaces the entry of key.
  virtual base::Error Update(std::span<const uint8_t> key, std::span<const uint8_t> value) = 0;
  virtual base::Error Close() = 0;
};

// An attachment: the program runs at its hook until the link is closed.
class Link {
 public:
  virtual ~Link() = default;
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
  // A reader of the ring-buffer map events.
  virtual base::Result<std::unique_ptr<RingReader>> NewRingReader(Map& events) = 0;
};

// The loader over libbpf and this process's kernel.
Loader& Libbpf();

}  // namespace norvak::platform::ebpf
