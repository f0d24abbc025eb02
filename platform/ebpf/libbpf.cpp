#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>

#include "base/format.h"
#include "platform/ebpf/ebpf.h"

namespace norvak::platform::ebpf {

const base::Error ErrClosed = base::Error::New("ringbuf reader closed");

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
  if (level != LIBBPF_WARN) return 0;
  return std::vfprintf(stderr, format, args);
}

void setUpLibbpf() {
  static const bool once = [] {
    libbpf_set_print(printLibbpf);
    return true;
  }();
  (void)once;
}

using Object = std::shared_ptr<bpf_object>;

class SpecImpl : public CollectionSpec {
 public:
  SpecImpl(std::string name, std::vector<uint8_t> bytes) : name_(std::move(name)), bytes_(std::move(bytes)) {}

  // libbpf reads the ELF image in place until the object is loaded, so the bytes live here.
  base::Error Open() {
    LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = name_.c_str());
    bpf_object* obj = bpf_object__open_mem(bytes_.data(), bytes_.size(), &opts);
    if (!obj) return base::Errorf("parsing %s: %w", name_, base::Errno(errno));
    obj_ = Object(obj, bpf_object__close);
    return {};
  }

  std::vector<ProgramSpec> Programs() const override {
    std::vector<ProgramSpec> out;
    bpf_program* p = nullptr;
    bpf_object__for_each_program(p, obj_.get()) {
      out.push_back({bpf_program__name(p), bpf_program__section_name(p)});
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

  const std::string& name() const { return name_; }
  const Object& object() const { return obj_; }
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
  ProgramImpl(Object obj, bpf_program* p) : obj_(std::move(obj)), p_(p), name_(bpf_program__name(p)) {}
  const std::string& Name() const override { return name_; }
  base::Error Close() override {
    obj_.reset();
    p_ = nullptr;
    return {};
  }
  bpf_program* get() const { return p_; }

 private:
  Object obj_;
  bpf_program* p_;
  std::string name_;
};

class MapImpl : public Map {
 public:
  MapImpl(Object obj, bpf_map* m) : obj_(std::move(obj)), m_(m), name_(bpf_map__name(m)) {}
  const std::string& Name() const override { return name_; }
  base::Error Update(std::span<const uint8_t> key, std::span<const uint8_t> value) override {
    if (!m_) return base::Errorf("map %s is closed", name_);
    int rc = bpf_map__update_elem(m_, key.data(), key.size(), value.data(), value.size(), BPF_ANY);
    if (rc < 0) return base::Errorf("update: %w", base::Errno(-rc));
    return {};
  }
  base::Error Close() override {
    obj_.reset();
    m_ = nullptr;
    return {};
  }
  bpf_map* get() const { return m_; }
  const Object& object() const { return obj_; }

 private:
  Object obj_;
  bpf_map* m_;
  std::string name_;
};

class LinkImpl : public Link {
 public:
  explicit LinkImpl(bpf_link* l) : l_(l) {}
  ~LinkImpl() override { Close().IgnoreError(); }
  base::Error Close() override {
    if (!l_) return {};
    int rc = bpf_link__destroy(l_);
    l_ = nullptr;
    if (rc < 0) return base::Errorf("closing link: %w", base::Errno(-rc));
    return {};
  }

 private:
  bpf_link* l_;
};

// One reading task at a time; Close may come from any thread and wakes that task through an
// eventfd polled beside the ring's own epoll descriptor.
class RingReaderImpl : public RingReader {
 public:
  RingReaderImpl(Object obj, int wake) : obj_(std::move(obj)), wake_(wake) {}
  ~RingReaderImpl() override {
    ring_buffer__free(rb_);
    ::close(wake_);
  }

  base::Result<std::vector<uint8_t>> Read() override {
    for (;;) {
      if (closed_.load()) return ErrClosed;
      if (!pending_.empty()) {
        auto rec = std::move(pending_.front());
        pending_.pop_front();
        return rec;
      }
      pollfd fds[2] = {{ring_buffer__epoll_fd(rb_), POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Errorf("polling ringbuf: %w", base::Errno(errno));
      if (closed_.load()) return ErrClosed;
      if (fds[0].revents != 0) {
        int rc = ring_buffer__consume(rb_);
        if (rc < 0) return base::Errorf("reading ringbuf: %w", base::Errno(-rc));
      }
    }
  }

  base::Error Close() override {
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    if (::write(wake_, &one, sizeof(one)) < 0) return base::Errorf("waking ringbuf reader: %w", base::Errno(errno));
    return {};
  }

  // The ring calls onRecord with this reader, so the reader exists before its ring.
  void adopt(ring_buffer* rb) { rb_ = rb; }

  static int onRecord(void* self, void* data, size_t size) {
    auto* bytes = static_cast<const uint8_t*>(data);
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
    spec->loaded = true;
    if (int rc = bpf_object__load(spec->object().get()); rc < 0) {
      return base::Errorf("loading %s: %w", spec->name(), base::Errno(-rc));
    }
    Collection c;
    bpf_program* p = nullptr;
    bpf_object__for_each_program(p, spec->object().get()) {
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
    if (!m || !m->get()) return base::Errorf("map %s is closed or not of this loader", events.Name());
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return base::Errorf("eventfd: %w", base::Errno(errno));
    auto reader = std::make_unique<RingReaderImpl>(m->object(), wake);
    ring_buffer* rb = ring_buffer__new(bpf_map__fd(m->get()), RingReaderImpl::onRecord, reader.get(), nullptr);
    if (!rb) return base::Errorf("creating ringbuf reader: %w", base::Errno(errno));
    reader->adopt(rb);
    return std::unique_ptr<RingReader>(std::move(reader));
  }

 private:
  static base::Result<bpf_program*> own(Program& program) {
    auto* p = dynamic_cast<ProgramImpl*>(&program);
    if (!p || !p->get()) return base::Errorf("program %s is closed or not of this loader", program.Name());
    return p->get();
  }
};

}  // namespace

Loader& Libbpf() {
  static LibbpfLoader* loader = new LibbpfLoader;
  return *loader;
}

}  // namespace norvak::platform::ebpf
