#include "common/pkg/profiling/profile.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <zlib.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "base/format.h"

namespace norvak::profiling {
namespace {

// Protocol buffer wire encoding of one message.
class ProtoWriter {
 public:
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      buf_ += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    buf_ += static_cast<char>(v);
  }
  void Int(int field, uint64_t v) {
    if (v == 0) return;  // the default value is not written
    Varint(static_cast<uint64_t>(field) << 3);
    Varint(v);
  }
  void Bytes(int field, std::string_view b) {
    Varint(static_cast<uint64_t>(field) << 3 | 2);
    Varint(b.size());
    buf_ += b;
  }
  void Packed(int field, const std::vector<uint64_t>& vs) {
    ProtoWriter inner;
    for (uint64_t v : vs) inner.Varint(v);
    Bytes(field, inner.buf_);
  }
  const std::string& str() const { return buf_; }

 private:
  std::string buf_;
};

struct Frame {
  std::string function;
  std::string file;
  int64_t line = 0;
};

// Source frames of code addresses, through the debug information of the loaded objects.
class Symbolizer {
 public:
  // libbacktrace's state cannot be freed: one serves every profile of the process.
  Symbolizer() {
    static backtrace_state* const state = backtrace_create_state(nullptr, 1, onError, nullptr);
    state_ = state;
  }

  // The frames at pc, innermost (inlined) first; the symbol name alone when there is no
  // line information, the address when there is not even that.
  std::vector<Frame> Frames(uintptr_t pc) {
    std::vector<Frame> frames;
    std::vector<Frame> symbol;
    if (state_) {
      backtrace_pcinfo(state_, pc, onLine, onError, &frames);
      backtrace_syminfo(state_, pc, onSymbol, onError, &symbol);
    }
    if (frames.empty()) frames.push_back({base::Sprintf("0x%x", pc), "", 0});
    // Debug information names a method without its class: the symbol table has the full
    // name of the function that was not inlined (the last frame).
    if (!symbol.empty()) frames.back().function = symbol.front().function;
    return frames;
  }

 private:
  static std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && d ? std::string(d.get()) : std::string(name);
  }
  static int onLine(void* data, uintptr_t, const char* file, int line, const char* function) {
    if (function == nullptr) return 0;
    static_cast<std::vector<Frame>*>(data)->push_back({demangle(function), file ? file : "", line});
    return 0;
  }
  static void onSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
    if (symname != nullptr) static_cast<std::vector<Frame>*>(data)->push_back({demangle(symname), "", 0});
  }
  static void onError(void*, const char*, int) {}

  backtrace_state* state_;
};

// The profile's tables, each entry numbered from 1 (strings from 0, the empty string first).
class ProfileBuilder {
 public:
  ProfileBuilder() { str(""); }

  int64_t str(const std::string& s) {
    auto [it, added] = strings_.try_emplace(s, static_cast<int64_t>(stringList_.size()));
    if (added) stringList_.push_back(s);
    return it->second;
  }

  uint64_t location(uintptr_t address) {
    auto [it, added] = locations_.try_emplace(address, locations_.size() + 1);
    if (!added) return it->second;
    ProtoWriter loc;
    loc.Int(1, it->second);
    loc.Int(3, address);
    for (const Frame& f : symbolizer_.Frames(address)) {
      ProtoWriter line;
      line.Int(1, function(f));
      line.Int(2, static_cast<uint64_t>(f.line));
      loc.Bytes(4, line.str());
    }
    locationMsgs_.push_back(loc.str());
    return it->second;
  }

  // A profile of whole-process figures: one sample without a stack, or none at all.
  std::string Values(const std::vector<std::pair<std::string, std::string>>& types, const std::vector<int64_t>& values,
                     base::Time start) {
    ProtoWriter p;
    for (const auto& [type, unit] : types) p.Bytes(1, valueType(type, unit));
    if (!values.empty()) {
      std::vector<uint64_t> vs;
      for (int64_t v : values) vs.push_back(static_cast<uint64_t>(v));
      ProtoWriter sample;
      sample.Packed(2, vs);
      p.Bytes(2, sample.str());
    }
    for (const std::string& s : stringList_) p.Bytes(6, s);
    p.Int(9, static_cast<uint64_t>(base::UnixNano(start)));
    return p.str();
  }

  std::string Profile(const std::vector<StackSample>& samples, base::Time start, base::Duration duration,
                      base::Duration period) {
    ProtoWriter p;
    p.Bytes(1, valueType("samples", "count"));
    p.Bytes(1, valueType("cpu", "nanoseconds"));
    for (const StackSample& s : samples) {
      std::vector<uint64_t> ids;
      for (size_t i = 0; i < s.pcs.size(); ++i) {
        // A return address lies after its call; the call is what the frame was doing.
        ids.push_back(location(i == 0 ? s.pcs[i] : s.pcs[i] - 1));
      }
      ProtoWriter sample;
      sample.Packed(1, ids);
      sample.Packed(2, {static_cast<uint64_t>(s.count), static_cast<uint64_t>(s.count * period.count())});
      p.Bytes(2, sample.str());
    }
    for (const std::string& l : locationMsgs_) p.Bytes(4, l);
    for (const std::string& f : functionMsgs_) p.Bytes(5, f);
    std::string periodType = valueType("cpu", "nanoseconds");
    // The string table must be complete before it is written: every str() call is above.
    for (const std::string& s : stringList_) p.Bytes(6, s);
    p.Int(9, static_cast<uint64_t>(base::UnixNano(start)));
    p.Int(10, static_cast<uint64_t>(duration.count()));
    p.Bytes(11, periodType);
    p.Int(12, static_cast<uint64_t>(period.count()));
    return p.str();
  }

 private:
  std::string valueType(const std::string& type, const std::string& unit) {
    ProtoWriter v;
    v.Int(1, static_cast<uint64_t>(str(type)));
    v.Int(2, static_cast<uint64_t>(str(unit)));
    return v.str();
  }

  uint64_t function(const Frame& f) {
    auto [it, added] = functions_.try_emplace({f.function, f.file}, functions_.size() + 1);
    if (!added) return it->second;
    ProtoWriter fn;
    fn.Int(1, it->second);
    fn.Int(2, static_cast<uint64_t>(str(f.function)));
    fn.Int(3, static_cast<uint64_t>(str(f.function)));
    fn.Int(4, static_cast<uint64_t>(str(f.file)));
    functionMsgs_.push_back(fn.str());
    return it->second;
  }

  Symbolizer symbolizer_;
  std::map<std::string, int64_t> strings_;
  std::vector<std::string> stringList_;
  std::map<uintptr_t, uint64_t> locations_;
  std::vector<std::string> locationMsgs_;
  std::map<std::pair<std::string, std::string>, uint64_t> functions_;
  std::vector<std::string> functionMsgs_;
};

base::Result<std::string> gzipBytes(std::string_view data) {
  z_stream z{};
  // 16 + window bits: the gzip wrapper rather than zlib's.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Error::New("gzip: cannot initialise the compressor");
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return base::Errorf("gzip: compression failed (%d)", rc);
  return out;
}

}  // namespace

base::Result<std::string> EncodeCPUProfile(const std::vector<StackSample>& samples, base::Time start,
                                           base::Duration duration, base::Duration period) {
  ProfileBuilder b;
  return gzipBytes(b.Profile(samples, start, duration, period));
}

base::Result<std::string> EncodeValueProfile(const std::vector<std::pair<std::string, std::string>>& sampleTypes,
                                             const std::vector<int64_t>& values, base::Time start) {
  ProfileBuilder b;
  return gzipBytes(b.Values(sampleTypes, values, start));
}

}  // namespace norvak::profiling
