/*
 * Sends HTTP requests through a chain of modifiers and reads remote content as a seekable stream.
 * RoundTrip copies the caller's request, lets the modifiers change the copy, files it in a
 * mutex-guarded table and passes it to the base round-tripper; the entry goes away when the
 * response body ends, is closed or is dropped, or when the request is cancelled. The seekable
 * reader opens a GET on demand and reopens it with a byte range when its position has moved.
 * ParseContentRange decides whether a partial answer fits the requested offset.
 */
#include "registry/client/transport/transport.h"

#include "base/format.h"
#include "base/regex.h"
#include "base/no_destructor.h"

namespace norvak::registry::client::transport {
namespace {

class headerModifier : public RequestModifier {
 public:
  explicit headerModifier(httpclient::Header h) : header_(std::move(h)) {}
  base::Error ModifyRequest(httpclient::Request& req) override {
    for (const auto& [name, values] : header_.entries()) {
      // Add, not Set, so two modifiers naming the same header both get their values sent.
      for (const auto& v : values) req.Header.Add(name, v);
    }
    return {};
  }

 private:
  httpclient::Header header_;
};

// Runs its callback once: at the body's end or when it is closed, whichever comes first.
class onEOFReader : public httpclient::ReadCloser {
 public:
  onEOFReader(httpclient::Body rc, std::function<void()> fn) : rc_(std::move(rc)), fn_(std::move(fn)) {}
  // A body dropped without being closed or read to its end still runs the callback, so its entry
  // does not linger.
  ~onEOFReader() override { run(); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto r = rc_->Read(buf, n);
    if (!r.ok() && r.error() == base::ErrEOF) run();
    return r;
  }
  base::Error Close() override {
    auto err = rc_->Close();
    run();
    return err;
  }

 private:
  void run() {
    // fn_ is emptied before the call, so Close after an end of file, or the destructor after
    // Close, finds nothing left to run.
    if (fn_) std::exchange(fn_, nullptr)();
  }
  httpclient::Body rc_;
  std::function<void()> fn_;
};

const base::Error& errClosed() {
  static const base::NoDestructor<base::Error> e(base::Error::New("httpLayer: closed"));
  return *e;
}

const base::Regexp& contentRangeRegexp() {
  static const base::NoDestructor<base::Regexp> re(base::Regexp::MustCompile(R"(bytes ([0-9]+)-([0-9]+)/([0-9]+|\*))"));
  return *re;
}

// Expects digits only, which the groups of contentRangeRegexp guarantee. The test before each step
// stops overflow: for 18446744073709551616 the last step has out = 1844674407370955161 and d = 6,
// the limit is 1844674407370955160, so it returns false. An empty string is refused too.
bool parseUint64(const std::string& s, uint64_t& out) {
  out = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (out > (UINT64_MAX - d) / 10) return false;
    out = out * 10 + d;
  }
  return !s.empty();
}

// Keeps two positions: reader_offset_ is where the open body stands, seek_offset_ is where the
// next Read must start. Seek moves the second, and Read brings the two together, so several seeks
// in a row cost no extra request once a body is open.
class httpReadSeeker : public ReadSeekCloser {
 public:
  httpReadSeeker(httpclient::Client client, std::string url, ErrorHandler handler)
      : client_(std::move(client)), url_(std::move(url)), error_handler_(std::move(handler)) {}
  ~httpReadSeeker() override { closeBody(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (err_) return err_;
    // After reading 10 bytes, Seek(50, 0) leaves reader_offset_ at 10 and seek_offset_ at 50; the
    // body is closed here and reader() asks for "bytes=50-". Seeking back to 10 before reading
    // keeps the open body.
    if (reader_offset_ != seek_offset_) closeBody();
    reader_offset_ = seek_offset_;
    auto rc = reader();
    if (!rc.ok()) return rc.error();
    auto r = (*rc)->Read(buf, n);
    if (r.ok()) {
      // Both positions advance together, otherwise the next Read would take the difference for a
      // seek and reopen the body.
      reader_offset_ += static_cast<int64_t>(*r);
      seek_offset_ += static_cast<int64_t>(*r);
    }
    return r;
  }

  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (err_) return err_;
    int64_t last_reader_offset = reader_offset_;
    // With no body open, an absolute seek makes the first request start at its target, which
    // spares Read a second request.
    if (whence == 0 && !rc_) reader_offset_ = offset;
    auto rc = reader();
    if (!rc.ok()) {
      // The failed request opened nothing, so the earlier position is put back for the next
      // attempt.
      reader_offset_ = last_reader_offset;
      return rc.error();
    }
    int64_t pos = seek_offset_;
    switch (whence) {
      case 1:
        pos += offset;
        break;
      case 2:
        // size_ is -1 when the answer gave no usable total, so there is no end to count from.
        if (size_ < 0) return base::Error::New("content length not known");
        pos = size_ + offset;
        break;
      case 0:
        pos = offset;
        break;
      default:
        break;
    }
    // Checked before seek_offset_ is assigned, so a refused seek leaves the read position alone.
    if (pos < 0) return base::Error::New("cannot seek to negative position");
    seek_offset_ = pos;
    return seek_offset_;
  }

  base::Error Close() override {
    if (err_) return err_;
    closeBody();
    // The error is sticky: later calls to Read, Seek and Close return it before touching the body.
    err_ = errClosed();
    return {};
  }

 private:
  void closeBody() {
    if (rc_) {
      rc_->Close().IgnoreError();
      rc_.reset();
    }
  }

  // Returns the open body, or fetches one starting at reader_offset_. rc_ is set only after the
  // status and range checks pass, so a failed attempt can be repeated.
  base::Result<httpclient::Body> reader() {
    if (err_) return err_;
    if (rc_) return rc_;
    auto req = httpclient::NewRequestWithContext(base::Context::Background(), "GET", url_);
    if (!req.ok()) return req.error();
    // At offset 0 no range is asked for, so a plain 200 answer is enough.
    if (reader_offset_ > 0) (*req)->Header.Set("Range", base::Sprintf("bytes=%d-", reader_offset_));
    auto result = client_.Do(*req);
    if (!result.ok()) return result.error();
    auto resp = *result;
    // Once a response has arrived, each refusal goes through here so that its body is closed.
    auto fail = [&](base::Error err) -> base::Result<httpclient::Body> {
      resp->Body->Close().IgnoreError();
      return err;
    };
    if (resp->StatusCode < 200 || resp->StatusCode > 399) {
      // The handler runs before fail closes the body, so it can still read the error document.
      base::Error err = error_handler_ ? error_handler_(resp)
                                       : base::Errorf("unexpected status resolving reader: %v", resp->Status);
      return fail(err);
    }
    if (reader_offset_ > 0) {
      // A 200 here would carry the content from byte 0, and its bytes would be taken for those at
      // reader_offset_.
      if (resp->StatusCode != 206) return fail(base::Error::New("expected HTTP 206 from byte range request"));
      std::string cr = resp->Header.Get("Content-Range");
      if (cr.empty()) return fail(base::Error::New("no Content-Range header found in HTTP 206 response"));
      auto total = ParseContentRange(cr, reader_offset_);
      if (!total.ok()) return fail(total.error());
      size_ = *total;
    } else if (resp->StatusCode == 200) {
      size_ = resp->ContentLength;
    } else {
      size_ = -1;
    }
    rc_ = resp->Body;
    return rc_;
  }

  httpclient::Client client_;
  std::string url_;
  ErrorHandler error_handler_;
  int64_t size_ = 0;
  httpclient::Body rc_;
  int64_t reader_offset_ = 0;
  int64_t seek_offset_ = 0;
  base::Error err_;
};

}  // namespace

// For "bytes 100-999/1000" and offset 100, start equals the offset and the total equals 999 + 1,
// so the result is 1000. The range must run to the end of the content because the request was
// open-ended.
base::Result<int64_t> ParseContentRange(const std::string& cr, int64_t offset) {
  auto m = contentRangeRegexp().FindStringSubmatch(cr);
  if (m.empty()) return base::Errorf("could not parse Content-Range header: %s", cr);
  uint64_t start = 0;
  uint64_t end = 0;
  if (!parseUint64(m[1], start)) return base::Errorf("could not parse start of range in Content-Range header: %s", cr);
  if (start != static_cast<uint64_t>(offset)) {
    return base::Errorf("received Content-Range starting at offset %d instead of requested %d", start, offset);
  }
  if (!parseUint64(m[2], end)) return base::Errorf("could not parse end of range in Content-Range header: %s", cr);
  // A range that ends before it starts describes no content.
  if (end < start) return base::Errorf("could not parse Content-Range header: %s", cr);
  // Tested after start and end, so an unknown total does not excuse a range that begins elsewhere.
  if (m[3] == "*") return int64_t{-1};
  uint64_t total = 0;
  if (!parseUint64(m[3], total)) return base::Errorf("could not parse total size in Content-Range header: %s", cr);
  // A total past what a size holds cannot be the content's.
  if (end == UINT64_MAX || total != end + 1 || total > static_cast<uint64_t>(INT64_MAX)) {
    // "bytes 5-9/11" ends up here, since 11 is not 9 + 1. UINT64_MAX is tested first because end +
    // 1 would wrap to 0.
    return base::Errorf("range in Content-Range stops before the end of the content: %s", cr);
  }
  return static_cast<int64_t>(total);
}

Modifier NewHeaderRequestModifier(httpclient::Header header) {
  return std::make_shared<headerModifier>(std::move(header));
}

Transport::Transport(std::shared_ptr<httpclient::RoundTripper> base, std::vector<Modifier> modifiers)
    : modifiers_(std::move(modifiers)), base_(std::move(base)) {}

// Shared ownership matters: RoundTrip relies on weak_from_this(), which is empty for a Transport
// no shared_ptr owns, and the body's end could then not remove the table entry.
std::shared_ptr<Transport> NewTransport(std::shared_ptr<httpclient::RoundTripper> base,
                                        std::vector<Modifier> modifiers) {
  return std::make_shared<Transport>(std::move(base), std::move(modifiers));
}

base::Result<httpclient::ResponsePtr> Transport::RoundTrip(const httpclient::RequestPtr& req) {
  static const auto kDefault = std::make_shared<httpclient::Transport>();
  // The caller's request is never changed: modifiers work on a copy with its own headers.
  auto copy = std::make_shared<httpclient::Request>(*req);
  // Modifiers run in list order, and the first error returns before anything is filed or sent.
  for (const auto& m : modifiers_) {
    if (auto err = m->ModifyRequest(*copy)) return err;
  }
  base::CancelFunc cancel;
  std::tie(copy->Ctx, cancel) = base::WithCancel(req->Ctx);
  // The table is keyed by the address of the caller's request, not the copy's, because that is the
  // pointer CancelRequest is given.
  const httpclient::Request* key = req.get();
  {
    std::lock_guard lock(mu_);
    // Filed before sending, so another thread can cancel while the base round-tripper is still at
    // work.
    mod_req_[key] = InFlightCopy{copy, cancel};
  }
  auto result = (base_ ? base_ : kDefault)->RoundTrip(copy);
  if (!result.ok()) {
    // Without a response there is no body to trigger the cleanup, so it is done here.
    forget(key);
    cancel();
    return result.error();
  }
  auto resp = *result;
  // A body may outlive the transport that fetched it.
  std::weak_ptr<Transport> self = weak_from_this();
  resp->Body = std::make_shared<onEOFReader>(resp->Body, [self, key, cancel] {
    if (auto t = self.lock()) t->forget(key);
    cancel();
  });
  return resp;
}

// Erasing a key that CancelRequest has already removed does nothing.
void Transport::forget(const httpclient::Request* caller) {
  std::lock_guard lock(mu_);
  mod_req_.erase(caller);
}

void Transport::CancelRequest(const httpclient::RequestPtr& req) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = mod_req_.find(req.get());
    if (it == mod_req_.end()) return;
    cancel = it->second.cancel;
    mod_req_.erase(it);
  }
  // Called after the lock is released, because whatever the cancellation sets off may need mu_ in
  // forget().
  cancel();
}

size_t Transport::InFlight() const {
  std::lock_guard lock(mu_);
  return mod_req_.size();
}

std::unique_ptr<ReadSeekCloser> NewHTTPReadSeeker(httpclient::Client client, std::string url,
                                                  ErrorHandler error_handler) {
  return std::make_unique<httpReadSeeker>(std::move(client), std::move(url), std::move(error_handler));
}

}  // namespace norvak::registry::client::transport
