/*
 * Turns an archive stream of unknown compression into a plain one. DecompressStream puts a
 * BufferedReader over the source, peeks at the first bytes and lets DetectCompression choose;
 * peeking consumes nothing, so the chosen decoder still starts at the first byte. Decoding is done
 * by a class around zlib, libbz2 or libzstd, or by a program that CmdStream feeds through pipes.
 * ReadCloserWrapper gives each of them the same Read and Close. The closures it holds own shared
 * pointers, so decoder, buffer and source live as long as the returned stream.
 */
#include "common/pkg/archive/compression.h"

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/process.h"
#include "base/stack.h"
#include "base/time.h"
#include "common/pkg/archive/buffer_pool.h"
#include "common/pkg/logger/logger.h"

namespace norvak::archive {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("archive");
  return log;
}

// Reads its source through a pooled buffer and gives the buffer back as soon as the source
// ends, so that every stream read to its end returns it.
class BufferedReader {
 public:
  explicit BufferedReader(httpclient::Body src) : src_(std::move(src)), buf_(GetPoolBuffer()) {}

  // Up to n bytes without consuming them; fewer only at the end of the source.
  base::Result<std::string_view> Peek(size_t n) {
    while (buf_ && end_ - start_ < n && !srcEnded_) {
      // Moves the unread bytes to the front, so that the read below has the whole rest of the
      // buffer to fill.
      if (start_ > 0) {
        std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      auto r = src_->Read(buf_.get() + end_, kPoolBufferSize - end_);
      if (!r.ok()) {
        if (!base::Is(r.error(), base::ErrEOF)) return r.error();
        srcEnded_ = true;
        break;
      }
      end_ += *r;
    }
    if (!buf_) return std::string_view();
    return std::string_view(buf_.get() + start_, std::min(n, end_ - start_));
  }

  base::Result<size_t> Read(char* out, size_t n) {
    if (!buf_) return base::ErrEOF;
    // Buffered bytes go out first and alone, even when fewer than n: with 10 left and n = 4096 the
    // answer is 10. The source is not asked again until they are used up.
    if (start_ < end_) {
      size_t k = std::min(n, end_ - start_);
      std::memcpy(out, buf_.get() + start_, k);
      start_ += k;
      return k;
    }
    while (!srcEnded_) {
      // Large reads go straight to the caller's buffer. A source's empty answer is no end:
      // the decoders above take one for a stream cut short.
      auto r = n >= kPoolBufferSize ? src_->Read(out, n) : fill();
      if (r.ok() && *r == 0) continue;
      if (r.ok() && n >= kPoolBufferSize) return r;
      // fill() has left at least one byte in the buffer, so this call takes the copying branch
      // above and goes no deeper.
      if (r.ok()) return Read(out, n);
      if (!base::Is(r.error(), base::ErrEOF)) return r.error();
      srcEnded_ = true;
    }
    // A null buf_ is also the lasting mark of the end: later Reads answer ErrEOF without asking
    // the source again.
    buf_.reset();
    return base::ErrEOF;
  }

 private:
  // Discards whatever the buffer holds, so it may run only once start_ has reached end_.
  base::Result<size_t> fill() {
    start_ = end_ = 0;
    auto r = src_->Read(buf_.get(), kPoolBufferSize);
    if (r.ok()) {
      end_ = *r;
      return *r;
    }
    if (base::Is(r.error(), base::ErrEOF)) srcEnded_ = true;
    return r.error();
  }

  httpclient::Body src_;
  PoolBuffer buf_;
  size_t start_ = 0, end_ = 0;
  bool srcEnded_ = false;
};

// The close of every decompressed stream: only the first runs closeFn; a second is harmless.
class ReadCloserWrapper : public httpclient::ReadCloser {
 public:
  using ReadFn = std::function<base::Result<size_t>(char*, size_t)>;
  ReadCloserWrapper(ReadFn read, std::function<base::Error()> closeFn)
      : read_(std::move(read)), close_(std::move(closeFn)) {}
  ~ReadCloserWrapper() override {
    // The check keeps a stream that was closed properly from logging a second close when it is
    // destroyed.
    if (!closed_.load()) Close().IgnoreError();  // a stream dropped unclosed still stops its program
  }
  // An empty read asks nothing of the decoder: a program's pipe would read as ended.
  base::Result<size_t> Read(char* buf, size_t n) override { return n == 0 ? size_t{0} : read_(buf, n); }
  base::Error Close() override {
    // The atomic exchange lets just one caller through to close_, even when two threads close at
    // once.
    if (closed_.exchange(true)) {
      Log().Error("subsequent attempt to close readCloserWrapper");
      if (logger::ProcessLogger()->IsLevelEnabled(logger::Level::Debug))
        Log().Errorf("stack trace: %s", base::CurrentStackText());
      return {};
    }
    return close_ ? close_() : base::Error();
  }

 private:
  ReadFn read_;
  std::function<base::Error()> close_;
  std::atomic<bool> closed_{false};
};

// Gzip members one after the other, as gzip itself writes and reads them.
class GzipReader {
 public:
  explicit GzipReader(std::shared_ptr<BufferedReader> in) : in_(std::move(in)) {
    std::memset(&z_, 0, sizeof z_);
    // 15 is the largest window, 32 KiB; the added 16 makes zlib accept the gzip format alone, not
    // zlib or raw deflate data.
    inflateInit2(&z_, 15 + 16);
  }
  ~GzipReader() { inflateEnd(&z_); }

  // The header is read at once, so that a stream that is not gzip fails before any read.
  base::Error Start() {
    if (auto err = feed()) return err;
    gz_header head{};
    inflateGetHeader(&z_, &head);
    char probe[1];
    z_.next_out = reinterpret_cast<Bytef*>(probe);
    // No room for output: this call is only to parse the header. Z_BLOCK makes inflate return
    // right after it, and input not yet used stays in z_ for the first Read.
    z_.avail_out = 0;
    int rc = inflate(&z_, Z_BLOCK);
    // head.done stays 0 until the header is complete. A header may carry a file name or extra
    // field and so be spread over several reads of the source; the loop feeds until it is whole.
    while (rc == Z_OK && head.done == 0 && z_.avail_in == 0) {
      if (auto err = feed()) return err;
      if (z_.avail_in == 0) return base::ErrUnexpectedEOF;
      rc = inflate(&z_, Z_BLOCK);
    }
    // Z_BUF_ERROR only says that inflate could make no progress, which is to be expected without
    // output space, so it does not count as a bad header.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Error::New("gzip: invalid header");
    return {};
  }

  base::Result<size_t> Read(char* out, size_t n) {
    if (ended_) return base::ErrEOF;
    if (n == 0) return size_t{0};
    // zlib counts in uInt, so a request is cut to 1 GiB at most; the caller simply gets fewer
    // bytes than asked.
    const uInt want = static_cast<uInt>(std::min<size_t>(n, 1 << 30));
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = want;
    // Goes on until at least one byte has come out, since inflate may use up input, a header for
    // instance, without giving any.
    while (z_.avail_out == want) {
      if (z_.avail_in == 0) {
        if (auto err = feed()) return err;
        // feed() leaves avail_in at 0 only at the end of the source. Ending here, before
        // Z_STREAM_END, means the member was cut short.
        if (z_.avail_in == 0) return base::ErrUnexpectedEOF;
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        size_t got = want - z_.avail_out;
        // Another member may follow; anything else after a member is not gzip.
        if (z_.avail_in == 0 && feed().ok() && z_.avail_in == 0) {
          ended_ = true;
        } else if (z_.avail_in >= 1 && z_.next_in[0] != 0x1f) {
          return base::Error::New("gzip: invalid header");
        } else {
          // Keeps next_in and avail_in, so the next member is decoded from the byte right after
          // the last one.
          inflateReset(&z_);
        }
        // Bytes of the finished member go out now; if it was the last, ended_ makes the next Read
        // answer ErrEOF.
        if (got > 0) return got;
        if (ended_) return base::ErrEOF;
        continue;
      }
      if (rc == Z_DATA_ERROR) return base::Error::New(z_.msg ? std::string("gzip: ") + z_.msg : "gzip: invalid data");
      if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Errorf("gzip: inflate failed (%d)", rc);
    }
    return want - z_.avail_out;
  }

 private:
  // Called with no input left. The end of the source is not an error here: it leaves avail_in at
  // 0, and the caller decides whether the stream may end at that point.
  base::Error feed() {
    auto r = in_->Read(inBuf_, sizeof inBuf_);
    if (!r.ok()) {
      if (base::Is(r.error(), base::ErrEOF)) return {};
      return r.error();
    }
    z_.next_in = reinterpret_cast<Bytef*>(inBuf_);
    z_.avail_in = static_cast<uInt>(*r);
    return {};
  }

  std::shared_ptr<BufferedReader> in_;
  z_stream z_;
  char inBuf_[kPoolBufferSize];
  bool ended_ = false;
};

// Bzip2 streams one after the other, as bzip2 writes them for concatenated files.
class Bzip2Reader {
 public:
  explicit Bzip2Reader(std::shared_ptr<BufferedReader> in) : in_(std::move(in)) {
    std::memset(&s_, 0, sizeof s_);
    BZ2_bzDecompressInit(&s_, 0, 0);
  }
  ~Bzip2Reader() { BZ2_bzDecompressEnd(&s_); }

  base::Result<size_t> Read(char* out, size_t n) {
    if (ended_) return base::ErrEOF;
    s_.next_out = out;
    s_.avail_out = static_cast<unsigned>(std::min<size_t>(n, 1 << 30));
    const unsigned want = s_.avail_out;
    while (s_.avail_out == want && want > 0) {
      if (s_.avail_in == 0) {
        auto r = in_->Read(inBuf_, sizeof inBuf_);
        if (!r.ok()) {
          // Input is wanted only inside a stream here, as the end after a complete one is found
          // below; so running out means the data was cut short.
          if (base::Is(r.error(), base::ErrEOF)) return base::ErrUnexpectedEOF;
          return r.error();
        }
        s_.next_in = inBuf_;
        s_.avail_in = static_cast<unsigned>(*r);
      }
      int rc = BZ2_bzDecompress(&s_);
      if (rc == BZ_STREAM_END) {
        size_t got = want - s_.avail_out;
        // The decoder may have stopped in the middle of inBuf_. Position and rest are saved
        // because the memset clears them, and the next stream begins at exactly that byte.
        unsigned left = s_.avail_in;
        char* next = s_.next_in;
        BZ2_bzDecompressEnd(&s_);
        std::memset(&s_, 0, sizeof s_);
        BZ2_bzDecompressInit(&s_, 0, 0);
        s_.next_in = next;
        s_.avail_in = left;
        // With no bytes left over, only another read can tell whether a further stream follows or
        // the source is done.
        if (left == 0) {
          auto r = in_->Read(inBuf_, sizeof inBuf_);
          if (!r.ok() && !base::Is(r.error(), base::ErrEOF)) return r.error();
          if (!r.ok()) {
            ended_ = true;
          } else {
            s_.next_in = inBuf_;
            s_.avail_in = static_cast<unsigned>(*r);
          }
        }
        s_.next_out = out + got;
        if (got > 0) return got;
        if (ended_) return base::ErrEOF;
        continue;
      }
      if (rc != BZ_OK) return base::Errorf("bzip2 data invalid: error %d", rc);
    }
    return want - s_.avail_out;
  }

 private:
  std::shared_ptr<BufferedReader> in_;
  bz_stream s_;
  char inBuf_[kPoolBufferSize];
  bool ended_ = false;
};

// Zstd frames one after the other. Skippable and empty frames give no output, so the loop in Read
// simply runs on into the frame after them.
class ZstdReader {
 public:
  explicit ZstdReader(std::shared_ptr<BufferedReader> in) : in_(std::move(in)), d_(ZSTD_createDStream()) {}
  ~ZstdReader() { ZSTD_freeDStream(d_); }
  // Must be checked before the first Read, since creating the decoder can fail.
  bool ok() const { return d_ != nullptr; }

  base::Result<size_t> Read(char* out, size_t n) {
    ZSTD_outBuffer o{out, n, 0};
    while (o.pos == 0 && n > 0) {
      if (in_pos_ == in_size_) {
        auto r = in_->Read(inBuf_, sizeof inBuf_);
        if (!r.ok()) {
          if (!base::Is(r.error(), base::ErrEOF)) return r.error();
          // The end of the input is the end of the stream only between frames.
          return frameDone_ ? base::ErrEOF : base::ErrUnexpectedEOF;
        }
        in_size_ = *r;
        in_pos_ = 0;
      }
      ZSTD_inBuffer i{inBuf_, in_size_, in_pos_};
      size_t rc = ZSTD_decompressStream(d_, &o, &i);
      in_pos_ = i.pos;
      if (ZSTD_isError(rc)) return base::Errorf("zstd: %s", ZSTD_getErrorName(rc));
      // 0 means that the frame is decoded and all its output handed over; other values mean that
      // more is to come.
      frameDone_ = rc == 0;
    }
    return o.pos;
  }

 private:
  std::shared_ptr<BufferedReader> in_;
  ZSTD_DStream* d_;
  char inBuf_[kPoolBufferSize];
  size_t in_size_ = 0, in_pos_ = 0;
  // Starts as true because before the first frame the stream is between frames as well.
  bool frameDone_ = true;
};

// The standard output of a started program, fed with input on its standard input. The
// program's failure reaches the reader as its last read error, "<exit error>: <stderr>".
class CmdStream {
 public:
  static base::Result<std::shared_ptr<CmdStream>> Start(std::unique_ptr<base::Command> cmd,
                                                        std::shared_ptr<BufferedReader> input) {
    int in[2], out[2];
    // Close-on-exec keeps this process's pipe ends out of the child. A child holding the write end
    // of its own input would never see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0) return base::Errno(errno);
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return base::Errno(errno);
    }
    auto s = std::shared_ptr<CmdStream>(new CmdStream(std::move(cmd), std::move(input), in[1], out[0]));
    s->cmd_->Stdin = base::Stdio::Fd(in[0]);
    s->cmd_->Stdout = base::Stdio::Fd(out[1]);
    s->cmd_->Stderr = base::Stdio::Capture(&s->stderr_);
    base::Error err = s->cmd_->Start();
    ::close(in[0]);
    ::close(out[1]);
    if (err) return err;
    // The threads get a plain pointer: a shared one would keep the object alive from within, and
    // the destructor that joins them would not run while they do.
    s->feeder_ = std::thread([p = s.get()] { p->feed(); });
    s->waiter_ = std::thread([p = s.get()] {
      base::Error werr = p->cmd_->Wait();
      // Gives the reader, for example, "exit status 3: refused" when the program exits with 3
      // after writing "refused".
      if (werr) p->waitErr_ = base::Errorf("%s: %s", werr.Message(), p->stderr_);
    });
    return s;
  }

  ~CmdStream() { Stop(); }

  base::Result<size_t> Read(char* buf, size_t n) {
    if (outFd_ < 0) return base::ErrEOF;
    for (;;) {
      ssize_t k = ::read(outFd_, buf, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return base::Errno(errno);
      if (k > 0) return static_cast<size_t>(k);
      // End of output does not yet tell success. Joining the waiter first makes waitErr_ final and
      // readable without a lock; later Reads find the threads joined and give the same answer.
      join();
      return waitErr_ ? waitErr_ : base::ErrEOF;
    }
  }

  // Closes the reading end and waits for the program's waiter.
  void Stop() {
    // Closed before the join: a program blocked on a full output pipe would otherwise never exit,
    // and the waiter would wait for it forever.
    if (outFd_ >= 0) {
      ::close(outFd_);
      // Makes a Read after Stop answer ErrEOF and a second Stop, such as the destructor's, close
      // nothing.
      outFd_ = -1;
    }
    join();
  }

 private:
  CmdStream(std::unique_ptr<base::Command> cmd, std::shared_ptr<BufferedReader> input, int inFd, int outFd)
      : cmd_(std::move(cmd)), input_(std::move(input)), inFd_(inFd), outFd_(outFd) {}

  void feed() {
    // The program may stop reading at any time; the pipe's writes then fail instead of
    // raising SIGPIPE on this process.
    base::PipeFile in(inFd_);
    PoolBuffer buf = GetPoolBuffer();
    for (;;) {
      auto r = input_->Read(buf.get(), kPoolBufferSize);
      if (!r.ok()) break;  // the program sees the end of its input either way
      if (in.Write(std::string_view(buf.get(), *r))) break;  // it has stopped reading
    }
    // Closing the write end is what tells the program that its input is complete; until then it
    // would wait for more.
    in.Close().IgnoreError();  // the program's own exit tells how it went
  }

  void join() {
    // joinable() makes repeated calls harmless and covers a program that failed to start, for
    // which there are no threads.
    if (waiter_.joinable()) waiter_.join();
    if (feeder_.joinable()) feeder_.join();
  }

  std::unique_ptr<base::Command> cmd_;
  std::shared_ptr<BufferedReader> input_;
  int inFd_;
  int outFd_;
  std::string stderr_;
  base::Error waitErr_;
  std::thread feeder_, waiter_;
};

base::Result<httpclient::Body> externalStream(const char* program, std::vector<std::string> args,
                                              std::shared_ptr<BufferedReader> in) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cmd = std::make_unique<base::Command>(ctx, program, std::move(args));
  auto s = CmdStream::Start(std::move(cmd), std::move(in));
  if (!s.ok()) {
    // No wrapper exists yet whose Close would cancel the context, so it is done here.
    cancel();
    return s.error();
  }
  auto stream = *s;
  return httpclient::Body(std::make_shared<ReadCloserWrapper>(
      [stream](char* b, size_t n) { return stream->Read(b, n); },
      [stream, cancel = std::move(cancel)]() -> base::Error {
        // Cancelling comes first because Stop waits for the program to exit. How a program stopped
        // this way ended is not reported.
        cancel();
        stream->Stop();
        return {};
      }));
}

// An unset or empty variable leaves unpigz allowed, and so does a value that is no boolean: "yes"
// only logs a warning, while "1" selects the built-in decoder.
base::Result<httpclient::Body> gzDecompress(std::shared_ptr<BufferedReader> in) {
  bool builtin = false;
  if (const char* v = std::getenv("TAVRO_DISABLE_PIGZ"); v != nullptr && *v != '\0') {
    auto disabled = base::ParseBool(v);
    if (!disabled.ok()) {
      Log().WithError(disabled.error()).Warn("invalid value in TAVRO_DISABLE_PIGZ env var");
    } else if (*disabled) {
      Log().Debugf("Use of pigz is disabled due to TAVRO_DISABLE_PIGZ=%s", v);
      builtin = true;
    }
  }
  if (!builtin) {
    auto path = base::LookPath("unpigz");
    if (path.ok()) {
      Log().Debugf("Using %s to decompress", *path);
      return externalStream(path->c_str(), {"-d", "-c"}, std::move(in));
    }
    Log().Debug("unpigz binary not found, falling back to the built-in gzip decoder");
  }
  auto gz = std::make_shared<GzipReader>(std::move(in));
  // A bad header therefore fails the opening of the stream; with unpigz the same input fails only
  // when it is read.
  if (auto err = gz->Start()) return err;
  return httpclient::Body(std::make_shared<ReadCloserWrapper>(
      [gz](char* b, size_t n) { return gz->Read(b, n); }, nullptr));
}

// substr stops at the end of s, so a source shorter than the prefix compares unequal instead of
// being read past its end.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Compression DetectCompression(std::string_view source) {
  using namespace std::string_view_literals;
  if (hasPrefix(source, "BZh"sv)) return Compression::Bzip2;
  if (hasPrefix(source, "\x1f\x8b\x08"sv)) return Compression::Gzip;
  // The sv suffix matters: the magic ends in a zero byte, which a plain C string would lose.
  if (hasPrefix(source, "\xfd\x37\x7a\x58\x5a\x00"sv)) return Compression::Xz;
  if (hasPrefix(source, "\x28\xb5\x2f\xfd"sv)) return Compression::Zstd;
  // A skippable zstd frame starts with a 4-byte magic and a 4-byte length, so fewer than 8 bytes
  // do not count as one.
  if (source.size() >= 8) {
    uint32_t magic = static_cast<uint8_t>(source[0]) | static_cast<uint32_t>(static_cast<uint8_t>(source[1])) << 8 |
                     static_cast<uint32_t>(static_cast<uint8_t>(source[2])) << 16 |
                     static_cast<uint32_t>(static_cast<uint8_t>(source[3])) << 24;
    // The low four bits are free: bytes 50 2a 4d 18 give 0x184D2A50 and 5f 2a 4d 18 give
    // 0x184D2A5F, both matching, while a first byte of 60 does not.
    if ((magic & 0xFFFFFFF0u) == 0x184D2A50u) return Compression::Zstd;
  }
  return Compression::Uncompressed;
}

base::Result<httpclient::Body> DecompressStream(httpclient::Body archive) {
  auto buf = std::make_shared<BufferedReader>(std::move(archive));
  // Ten bytes cover each test in DetectCompression, the longest of which needs 8. A shorter or
  // empty source gives a shorter view and usually passes through as uncompressed.
  auto head = buf->Peek(10);
  if (!head.ok()) return head.error();
  switch (DetectCompression(*head)) {
    case Compression::Uncompressed:
      return httpclient::Body(std::make_shared<ReadCloserWrapper>(
          [buf](char* b, size_t n) { return buf->Read(b, n); }, nullptr));
    case Compression::Bzip2: {
      auto bz = std::make_shared<Bzip2Reader>(buf);
      return httpclient::Body(std::make_shared<ReadCloserWrapper>(
          [bz](char* b, size_t n) { return bz->Read(b, n); }, nullptr));
    }
    case Compression::Gzip:
      return gzDecompress(buf);
    case Compression::Xz:
      // Without xz on the search path the program cannot start, so the error comes from this call
      // and not from the first read.
      return externalStream("xz", {"-d", "-c", "-q"}, buf);
    case Compression::Zstd: {
      auto zs = std::make_shared<ZstdReader>(buf);
      if (!zs->ok()) return base::Error::New("zstd: cannot create a decoder");
      return httpclient::Body(std::make_shared<ReadCloserWrapper>(
          [zs](char* b, size_t n) { return zs->Read(b, n); }, nullptr));
    }
  }
  return base::Error::New("unsupported compression format");
}

}  // namespace norvak::archive
