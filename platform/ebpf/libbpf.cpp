/*
 * Implements the loader interface on libbpf and direct bpf system calls. An ELF image is opened
 * into a specification, its constants may be rewritten, and loading it once yields a collection of
 * programs and maps, which are then attached as links or read through a ring buffer. The
 * specification, programs, maps and readers share one reference-counted bpf_object, so they can be
 * closed in any order. Links own their own handles instead. Failures come back as base::Error
 * values built from errno or from libbpf's negative return codes.
 */
#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>

#include "base/format.h"
#include "platform/ebpf/ebpf.h"

namespace norvak::platform::ebpf {

// Read returns this as it is once the reader is closed, so a reading loop can tell an orderly end
// from a failure.
const base::Error ErrClosed = base::Error::New("ringbuf reader closed");
const base::Error ErrKeyNotExist = base::Error::New("key does not exist");

// Closes programs first, then maps, and goes on after a failure so that one bad close does not
// leave the rest open. The first error is the one returned: if the second and the fourth close
// fail, the caller sees the second's. Entries whose pointer is null, such as those moved out by a
// caller, are skipped.
base::Error Collection::Close() {
  base::Error first;
  auto note = [&first](base::Error err) {
    if (err && !first) first = std::move(err);
  };
  for (auto& [name, p] : Programs) {
    if (p) note(p->Close());
  }
  for (auto& [name, m] : Maps) {
    if (m) note(m->Close());
  }
  return first;
}

namespace {

// libbpf's own lines: warnings go to standard error, where the VM's log capture takes them
// (the verifier's reasons among them); its chatter does not.
int printLibbpf(enum libbpf_print_level level, const char* format, va_list args) {
  // Returning 0 tells libbpf that nothing was printed; info and debug lines end here.
  if (level != LIBBPF_WARN) return 0;
  return std::vfprintf(stderr, format, args);
}

// Installs the print callback once per process. The static's initialiser runs a single time even
// when several threads load at once, and later calls cost just a check.
void setUpLibbpf() {
  static const bool once = [] {
    libbpf_set_print(printLibbpf);
    return true;
  }();
  (void)once;
}

using Object = std::shared_ptr<bpf_object>;

// An opened but perhaps not yet loaded object. It can be listed and have its constants rewritten
// before NewCollection loads it, and it holds a share of the bpf_object until it is destroyed.
class SpecImpl : public CollectionSpec {
 public:
  SpecImpl(std::string name, std::vector<uint8_t> bytes) : name_(std::move(name)), bytes_(std::move(bytes)) {}

  // libbpf reads the ELF image in place until the object is loaded, so the bytes live here.
  base::Error Open() {
    // The name is given because an object opened from memory has no file name to derive one from.
    // libbpf also uses it as a prefix for the names of internal maps such as .rodata.
    LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = name_.c_str());
    bpf_object* obj = bpf_object__open_mem(bytes_.data(), bytes_.size(), &opts);
    if (!obj) return base::Errorf("parsing %s: %w", name_, base::Errno(errno));
    // The deleter closes the object when the last holder, be it this specification, a program, a
    // map or a reader, lets go of it.
    obj_ = Object(obj, bpf_object__close);
    return {};
  }

  std::vector<ProgramSpec> Programs() const override {
    std::vector<ProgramSpec> out;
    bpf_program* p = nullptr;
    bpf_object__for_each_program(p, obj_.get()) {
      out.push_back({bpf_program__name(p), bpf_program__section_name(p), static_cast<uint32_t>(bpf_program__type(p)),
                     static_cast<uint32_t>(bpf_program__expected_attach_type(p))});
    }
    return out;
  }
  std::vector<MapSpec> Maps() const override {
    std::vector<MapSpec> out;
    bpf_map* m = nullptr;
    bpf_object__for_each_map(m, obj_.get()) {
      out.push_back({bpf_map__name(m), static_cast<uint32_t>(bpf_map__type(m)), bpf_map__key_size(m),
                     bpf_map__value_size(m), bpf_map__max_entries(m)});
    }
    return out;
  }

  // Byte 5 of an ELF header gives the byte order: 1 yields true, 2 yields false. An image too
  // short to have that byte counts as little-endian.
  bool LittleEndian() const override { return bytes_.size() < 6 || bytes_[5] != 2; }  // EI_DATA: ELFDATA2MSB

  // Changes the initial contents of .rodata by variable name. It finds the map that holds the
  // bytes and the BTF section that says where each variable lies, patches a copy, and hands the
  // copy back at the end. An error on the way thus leaves the object's constants as they were.
  // This has to happen before loading, when libbpf copies the data into the kernel and freezes the
  // map.
  base::Error RewriteConstants(const std::map<std::string, uint64_t>& values) override {
    if (loaded) return base::Errorf("%s is loaded already", name_);
    bpf_map* rodata = nullptr;
    bpf_map* m = nullptr;
    bpf_object__for_each_map(m, obj_.get()) {
      // libbpf puts a prefix from the object's name before the section, giving a name like
      // "probe.rodata", so the end of the name is compared rather than the whole.
      if (bpf_map__is_internal(m) && std::string_view(bpf_map__name(m)).ends_with(".rodata")) rodata = m;
    }
    const btf* types = bpf_object__btf(obj_.get());
    // An object without BTF takes the -1 branch and is reported as having no constants, since
    // variables could not be located by name.
    int sec = types ? btf__find_by_name_kind(types, ".rodata", BTF_KIND_DATASEC) : -1;
    if (!rodata || sec < 0) return base::Errorf("%s has no constants", name_);
    size_t size = 0;
    const auto* initial = static_cast<const uint8_t*>(bpf_map__initial_value(rodata, &size));
    std::vector<uint8_t> data(initial, initial + size);
    const btf_type* t = btf__type_by_id(types, sec);
    // Names are struck off as they are written; what remains after the loop was asked for but does
    // not exist in the object.
    std::map<std::string, uint64_t> left = values;
    const btf_var_secinfo* v = btf_var_secinfos(t);
    for (int i = 0; i < btf_vlen(t); ++i, ++v) {
      std::string var = btf__name_by_offset(types, btf__type_by_id(types, v->type)->name_off);
      auto it = left.find(var);
      if (it == left.end()) continue;
      // Just 8-byte variables that lie wholly inside the section are written. In a 16-byte
      // section, offset 8 passes because 8 + 8 is 16, while a 4-byte variable is refused, as
      // writing 8 bytes would spill into its neighbour.
      if (v->size != sizeof(uint64_t) || v->offset + v->size > size) {
        return base::Errorf("constant %s is not a 64-bit variable", var);
      }
      std::memcpy(data.data() + v->offset, &it->second, sizeof(uint64_t));
      left.erase(it);
    }
    if (!left.empty()) return base::Errorf("constant %s not found in %s", left.begin()->first, name_);
    // The data must have the same size as the map's initial value, which holds because the copy
    // was made from it and is not resized.
    if (int rc = bpf_map__set_initial_value(rodata, data.data(), data.size()); rc < 0) {
      return base::Errorf("setting the constants of %s: %w", name_, base::Errno(-rc));
    }
    return {};
  }

  const std::string& name() const { return name_; }
  const Object& object() const { return obj_; }
  // Set by NewCollection before it tries to load, and checked there and in RewriteConstants.
  bool loaded = false;

 private:
  std::string name_;
  std::vector<uint8_t> bytes_;
  Object obj_;
};

// Programs and maps share the loaded object: the kernel's copy goes once the last of them
// (and of the readers on its maps) is closed. An attached program stays in the kernel
// through its link.
class ProgramImpl : public Program {
 public:
  // Name and types are copied out here because p_ points into the object and is given up by Close,
  // while Name is still needed afterwards for error messages.
  ProgramImpl(Object obj, bpf_program* p)
      : obj_(std::move(obj)),
        p_(p),
        name_(bpf_program__name(p)),
        type_(bpf_program__type(p)),
        attach_(bpf_program__expected_attach_type(p)) {}
  const std::string& Name() const override { return name_; }
  uint32_t Type() const override { return type_; }
  uint32_t AttachType() const override { return attach_; }
  base::Error Close() override {
    // Gives up this program's share; the object lives on while other holders remain. Clearing p_
    // next makes the loader's own() refuse a closed program.
    obj_.reset();
    p_ = nullptr;
    return {};
  }
  bpf_program* get() const { return p_; }

 private:
  Object obj_;
  bpf_program* p_;
  std::string name_;
  uint32_t type_, attach_;
};

// A map of a loaded object (which it keeps alive) or one opened from its pin (whose
// descriptor it owns). Every operation is one system call on the map's descriptor.
class MapImpl : public Map {
 public:
  // The descriptor belongs to the bpf_object, so owned_ stays false and Close must not close it;
  // holding obj_ keeps it valid.
  MapImpl(Object obj, bpf_map* m)
      : obj_(std::move(obj)),
        fd_(bpf_map__fd(m)),
        name_(bpf_map__name(m)),
        type_(bpf_map__type(m)),
        key_(bpf_map__key_size(m)),
        value_(bpf_map__value_size(m)) {}
  // Takes over owned_fd, which Close or the destructor will close. There is no bpf_object behind
  // such a map, so object() is null.
  MapImpl(int owned_fd, std::string name, const bpf_map_info& info)
      : fd_(owned_fd),
        owned_(true),
        name_(std::move(name)),
        type_(info.type),
        key_(info.key_size),
        value_(info.value_size) {}
  ~MapImpl() override { Close().IgnoreError(); }

  const std::string& Name() const override { return name_; }
  uint32_t Type() const override { return type_; }
  base::Error Update(std::span<const uint8_t> key, std::span<const uint8_t> value) override {
    // The kernel reads as many bytes as the map's key and value sizes say, without knowing how
    // long the spans are, so the lengths are compared first.
    if (auto err = check(key.size(), value.size())) return err;
    if (bpf_map_update_elem(fd_, key.data(), value.data(), BPF_ANY) < 0) return failure("update");
    return {};
  }
  base::Result<std::vector<uint8_t>> Lookup(std::span<const uint8_t> key) override {
    // There is no value from the caller to check, so the map's own size is passed and that
    // comparison holds trivially.
    if (auto err = check(key.size(), value_)) return err;
    std::vector<uint8_t> v(value_);
    if (bpf_map_lookup_elem(fd_, key.data(), v.data()) < 0) return failure("lookup");
    return v;
  }
  base::Error Delete(std::span<const uint8_t> key) override {
    if (auto err = check(key.size(), value_)) return err;
    if (bpf_map_delete_elem(fd_, key.data()) < 0) return failure("delete");
    return {};
  }
  // Walks the map by asking for the key after the previous one, starting from null for the first.
  // An empty map ends the walk at once with ENOENT and gives an empty list.
  base::Result<std::vector<std::vector<uint8_t>>> Keys() override {
    if (auto err = check(key_, value_)) return err;
    std::vector<std::vector<uint8_t>> keys;
    std::vector<uint8_t> next(key_);
    const void* prev = nullptr;
    while (bpf_map_get_next_key(fd_, prev, next.data()) == 0) {
      keys.push_back(next);
      // Points at the stored copy, not at next, which the following call overwrites. It is taken
      // anew after each push_back; growth of the outer vector moves the inner ones but keeps their
      // buffers.
      prev = keys.back().data();
    }
    // ENOENT is the normal end of the walk; any other errno means that the listing is incomplete,
    // so the keys gathered so far are dropped.
    if (errno != ENOENT) return failure("listing keys");
    return keys;
  }
  // For maps without keys, such as queues and stacks: the key pointer is null, and the key size of
  // 0 passes check unexamined.
  base::Result<std::vector<uint8_t>> Pop() override {
    if (auto err = check(0, value_)) return err;
    std::vector<uint8_t> v(value_);
    if (bpf_map_lookup_and_delete_elem(fd_, nullptr, v.data()) < 0) return failure("pop");
    return v;
  }
  base::Error Pin(const std::string& path) override {
    if (fd_ < 0) return base::Errorf("map %s is closed", name_);
    if (bpf_obj_pin(fd_, path.c_str()) < 0) return base::NewPathError("pin", path, base::Errno(errno));
    return {};
  }
  base::Error Close() override {
    // Only a descriptor opened from a pin is closed here. Setting fd_ to -1 below makes a repeated
    // Close harmless and has later operations answer "is closed".
    if (owned_ && fd_ >= 0) ::close(fd_);
    obj_.reset();
    fd_ = -1;
    return {};
  }
  int fd() const { return fd_; }
  const Object& object() const { return obj_; }

 private:
  base::Error check(size_t key, size_t value) const {
    if (fd_ < 0) return base::Errorf("map %s is closed", name_);
    if (key != 0 && key != key_) return base::Errorf("map %s: key of %d bytes, want %d", name_, key, key_);
    if (value != value_) return base::Errorf("map %s: value of %d bytes, want %d", name_, value, value_);
    return {};
  }
  base::Error failure(const char* op) const {
    // Saves errno first, since the calls that build the error could change it. ENOENT becomes
    // ErrKeyNotExist, so callers can tell a missing key, or an empty queue in Pop, from a real
    // failure.
    int e = errno;
    if (e == ENOENT) return base::Wrap(ErrKeyNotExist, op);
    return base::Errorf("%s: %w", op, base::Errno(e));
  }

  Object obj_;
  int fd_;
  bool owned_ = false;
  std::string name_;
  uint32_t type_, key_, value_;
};

// A link made by libbpf's attach calls.
class LinkImpl : public Link {
 public:
  explicit LinkImpl(bpf_link* l) : l_(l) {}
  ~LinkImpl() override { Close().IgnoreError(); }
  base::Error Pin(const std::string& path) override {
    if (!l_) return base::Error::New("link is closed");
    if (int rc = bpf_link__pin(l_, path.c_str()); rc < 0) return base::NewPathError("pin", path, base::Errno(-rc));
    return {};
  }
  // Ends the attachment, removes the pin and frees the link, going through all the steps even if
  // one fails and returning the first error. Close alone drops just this handle, which leaves a
  // pinned link attached.
  base::Error Detach() override {
    if (!l_) return {};
    // EOPNOTSUPP is not an error here: some kinds of link have no forced detach and end when their
    // last reference goes, which the unpinning and closing below bring about.
    base::Error err;
    // A pinned link stays attached through its pin; detaching ends it at once.
    if (int rc = bpf_link__detach(l_); rc < 0 && rc != -EOPNOTSUPP) err = base::Errorf("detaching link: %w", base::Errno(-rc));
    if (bpf_link__pin_path(l_)) {
      if (int rc = bpf_link__unpin(l_); rc < 0 && !err) err = base::Errorf("unpinning link: %w", base::Errno(-rc));
    }
    if (auto cerr = Close(); cerr && !err) err = cerr;
    return err;
  }
  base::Error Close() override {
    if (!l_) return {};
    int rc = bpf_link__destroy(l_);
    // Cleared whatever destroy returned, because libbpf frees the link even when it reports an
    // error; a second call would touch freed memory.
    l_ = nullptr;
    if (rc < 0) return base::Errorf("closing link: %w", base::Errno(-rc));
    return {};
  }

 private:
  bpf_link* l_;
};

// A link made by the kernel's link_create directly, for attach types this libbpf does not
// know; it owns the link's descriptor.
class FdLink : public Link {
 public:
  explicit FdLink(int fd) : fd_(fd) {}
  ~FdLink() override { Close().IgnoreError(); }
  base::Error Pin(const std::string& path) override {
    if (fd_ < 0) return base::Error::New("link is closed");
    if (bpf_obj_pin(fd_, path.c_str()) < 0) return base::NewPathError("pin", path, base::Errno(errno));
    // Remembered because no libbpf object tracks the pin of a bare descriptor; Detach needs the
    // path to unlink it.
    pin_ = path;
    return {};
  }
  base::Error Detach() override {
    if (fd_ < 0) return {};
    base::Error err;
    if (bpf_link_detach(fd_) < 0) err = base::Errorf("detaching link: %w", base::Errno(errno));
    // Detaching does not remove the pin's file, so it is unlinked separately, even if the detach
    // failed. The first error is kept.
    if (!pin_.empty() && ::unlink(pin_.c_str()) != 0 && !err) err = base::PathErrno("unlink", pin_, errno);
    if (auto cerr = Close(); cerr && !err) err = cerr;
    return err;
  }
  base::Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return {};
  }

 private:
  int fd_;
  std::string pin_;
};

// One reading task at a time; Close may come from any thread and wakes that task through an
// eventfd polled beside the ring's own epoll descriptor.
class RingReaderImpl : public RingReader {
 public:
  // Holding the object keeps the map's descriptor open for the ring even after the map itself is
  // closed. The reader also takes ownership of wake.
  RingReaderImpl(Object obj, int wake) : obj_(std::move(obj)), wake_(wake) {}
  ~RingReaderImpl() override {
    // The ring goes before obj_, which is released after this body. A null ring is accepted, which
    // covers a reader whose ring could not be created.
    ring_buffer__free(rb_);
    ::close(wake_);
  }

  // Hands out one record per call. If three records are waiting, a single consume queues all
  // three: this call returns the first and the next two return without polling.
  base::Result<std::vector<uint8_t>> Read() override {
    for (;;) {
      if (closed_.load()) return ErrClosed;
      if (!pending_.empty()) {
        auto rec = std::move(pending_.front());
        pending_.pop_front();
        return rec;
      }
      // Waits without a timeout on both descriptors: the first reports new records, the second a
      // Close.
      pollfd fds[2] = {{ring_buffer__epoll_fd(rb_), POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Errorf("polling ringbuf: %w", base::Errno(errno));
      // Checked again after waking, so a reader that is closed while waiting returns ErrClosed
      // without consuming the ring.
      if (closed_.load()) return ErrClosed;
      if (fds[0].revents != 0) {
        // Runs onRecord for each available record on this thread, which is why pending_ needs no
        // lock. If it brought nothing, the loop polls again.
        int rc = ring_buffer__consume(rb_);
        if (rc < 0) return base::Errorf("reading ringbuf: %w", base::Errno(-rc));
      }
    }
  }

  base::Error Close() override {
    // The flag is set before the eventfd is written, so the woken task finds it true. The exchange
    // lets the first caller alone do the write. Nothing reads the eventfd, so it stays readable
    // and a Read that reaches poll late still wakes.
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    if (::write(wake_, &one, sizeof(one)) < 0) return base::Errorf("waking ringbuf reader: %w", base::Errno(errno));
    return {};
  }

  // The ring calls onRecord with this reader, so the reader exists before its ring.
  void adopt(ring_buffer* rb) { rb_ = rb; }

  static int onRecord(void* self, void* data, size_t size) {
    auto* bytes = static_cast<const uint8_t*>(data);
    // Copies the record, because its bytes lie in the ring's memory and may be overwritten once
    // the callback returns. Returning 0 tells libbpf to go on with the next one.
    static_cast<RingReaderImpl*>(self)->pending_.emplace_back(bytes, bytes + size);
    return 0;
  }

 private:
  Object obj_;
  ring_buffer* rb_ = nullptr;
  int wake_;
  std::atomic<bool> closed_{false};
  std::deque<std::vector<uint8_t>> pending_;
};

class LibbpfLoader : public Loader {
 public:
  base::Result<std::unique_ptr<CollectionSpec>> LoadSpec(std::string_view name,
                                                         std::span<const uint8_t> object) override {
    setUpLibbpf();
    // Copies the caller's bytes into the specification, so the span need not outlive this call.
    // LoadSpecFromFile relies on this for its local buffer.
    auto spec = std::make_unique<SpecImpl>(std::string(name), std::vector<uint8_t>(object.begin(), object.end()));
    if (auto err = spec->Open()) return err;
    return std::unique_ptr<CollectionSpec>(std::move(spec));
  }

  base::Result<std::unique_ptr<CollectionSpec>> LoadSpecFromFile(const std::string& path) override {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::PathErrno("open", path, errno);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return base::PathErrno("read", path, errno);
    return LoadSpec(path, bytes);
  }

  base::Result<Collection> NewCollection(CollectionSpec& s) override {
    auto* spec = dynamic_cast<SpecImpl*>(&s);
    if (!spec) return base::Error::New("not a specification of this loader");
    if (spec->loaded) return base::Errorf("%s is loaded already", spec->name());
    // Marked before the attempt because libbpf does not load the same object twice, even after a
    // failure; another try needs a new specification.
    spec->loaded = true;
    if (int rc = bpf_object__load(spec->object().get()); rc < 0) {
      return base::Errorf("loading %s: %w", spec->name(), base::Errno(-rc));
    }
    Collection c;
    bpf_program* p = nullptr;
    bpf_object__for_each_program(p, spec->object().get()) {
      // Each program and map takes its own share of the object, so the collection can outlive the
      // specification.
      c.Programs[bpf_program__name(p)] = std::make_unique<ProgramImpl>(spec->object(), p);
    }
    bpf_map* m = nullptr;
    bpf_object__for_each_map(m, spec->object().get()) {
      c.Maps[bpf_map__name(m)] = std::make_unique<MapImpl>(spec->object(), m);
    }
    return c;
  }

  base::Result<std::unique_ptr<Link>> Kprobe(const std::string& symbol, Program& program) override {
    auto p = own(program);
    if (!p.ok()) return p.error();
    // The false asks for a probe at the function's entry rather than at its return.
    bpf_link* l = bpf_program__attach_kprobe(*p, false, symbol.c_str());
    if (!l) return base::Errorf("creating kprobe on %s: %w", symbol, base::Errno(errno));
    return std::unique_ptr<Link>(std::make_unique<LinkImpl>(l));
  }

  base::Result<std::unique_ptr<Link>> AttachLSM(Program& program) override {
    auto p = own(program);
    if (!p.ok()) return p.error();
    bpf_link* l = bpf_program__attach_lsm(*p);
    if (!l) return base::Errorf("attaching %s: %w", program.Name(), base::Errno(errno));
    return std::unique_ptr<Link>(std::make_unique<LinkImpl>(l));
  }

  base::Result<std::unique_ptr<RingReader>> NewRingReader(Map& events) override {
    auto* m = dynamic_cast<MapImpl*>(&events);
    // The ring needs the object and descriptor of a MapImpl, so a map of another loader or a
    // closed one is refused before anything is opened.
    if (!m || m->fd() < 0) return base::Errorf("map %s is closed or not of this loader", events.Name());
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return base::Errorf("eventfd: %w", base::Errno(errno));
    // The reader comes first since its address is the context passed to onRecord. From here on it
    // owns wake, so a failure to create the ring closes the eventfd when the reader is destroyed.
    auto reader = std::make_unique<RingReaderImpl>(m->object(), wake);
    ring_buffer* rb = ring_buffer__new(m->fd(), RingReaderImpl::onRecord, reader.get(), nullptr);
    if (!rb) return base::Errorf("creating ringbuf reader: %w", base::Errno(errno));
    reader->adopt(rb);
    return std::unique_ptr<RingReader>(std::move(reader));
  }

  base::Result<std::unique_ptr<Link>> AttachCgroup(Program& program, const std::string& cgroup) override {
    auto p = own(program);
    if (!p.ok()) return p.error();
    int fd = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::PathErrno("open", cgroup, errno);
    bpf_link* l = bpf_program__attach_cgroup(*p, fd);
    // errno is kept before close, which could overwrite it. The cgroup's descriptor is needed just
    // for the attach call; the link holds on by itself.
    int e = errno;
    ::close(fd);
    if (!l) return base::Errorf("attaching %s to %s: %w", program.Name(), cgroup, base::Errno(e));
    return std::unique_ptr<Link>(std::make_unique<LinkImpl>(l));
  }

  base::Result<std::unique_ptr<Link>> AttachTracing(Program& program) override {
    auto p = own(program);
    if (!p.ok()) return p.error();
    bpf_link* l = bpf_program__attach_trace(*p);
    if (!l) return base::Errorf("attaching %s: %w", program.Name(), base::Errno(errno));
    return std::unique_ptr<Link>(std::make_unique<LinkImpl>(l));
  }

  base::Result<std::unique_ptr<Link>> AttachTCX(Program& program, int ifindex, bool ingress) override {
    auto p = own(program);
    if (!p.ok()) return p.error();
    // BPF_TCX_INGRESS and BPF_TCX_EGRESS of kernels from 6.6 on; the interface index takes
    // the place of the target descriptor.
    constexpr int kTCXIngress = 46, kTCXEgress = 47;
    // Calls the kernel directly and gets a bare descriptor, hence FdLink rather than LinkImpl.
    int fd = bpf_link_create(bpf_program__fd(*p), ifindex,
                             static_cast<bpf_attach_type>(ingress ? kTCXIngress : kTCXEgress), nullptr);
    if (fd < 0) return base::Errorf("attaching %s to interface %d: %w", program.Name(), ifindex, base::Errno(errno));
    return std::unique_ptr<Link>(std::make_unique<FdLink>(fd));
  }

  base::Result<std::unique_ptr<Map>> LoadPinnedMap(const std::string& path) override {
    int fd = bpf_obj_get(path.c_str());
    if (fd < 0) return base::PathErrno("open pinned map", path, errno);
    bpf_map_info info{};
    uint32_t len = sizeof(info);
    if (bpf_obj_get_info_by_fd(fd, &info, &len) < 0) {
      int e = errno;
      ::close(fd);
      return base::PathErrno("reading map info", path, e);
    }
    // The name comes from the kernel, which keeps at most 15 characters, so a longer map name
    // appears cut short.
    return std::unique_ptr<Map>(std::make_unique<MapImpl>(fd, info.name, info));
  }

 private:
  // Unwraps a program for the attach calls and refuses one from another loader or one already
  // closed, whose pointer is null.
  static base::Result<bpf_program*> own(Program& program) {
    auto* p = dynamic_cast<ProgramImpl*>(&program);
    if (!p || !p->get()) return base::Errorf("program %s is closed or not of this loader", program.Name());
    return p->get();
  }
};

}  // namespace

Loader& Libbpf() {
  // Made on first use and left undeleted, so no destructor runs at exit while other threads may
  // still be using the loader.
  static LibbpfLoader* loader = new LibbpfLoader;
  return *loader;
}

}  // namespace norvak::platform::ebpf
