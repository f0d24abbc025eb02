/*
 * Talks to a registry over HTTP on behalf of one repository and turns the answers into
 * descriptors, manifests, tags and blob content. The services a repository hands out share one
 * constant bundle of HTTP client, URL builder and name, and most requests go through one helper
 * whose callers must close the response themselves. An upload has an order: Create starts it, each
 * accepted PATCH yields the location for the next request, and Commit or Cancel ends it. Failures
 * travel back as result values, with HTTP error answers converted before the response is closed.
 * The free functions at the end cap, check or resolve what the registry sends.
 */
#include <charconv>
#include <set>

#include "base/atoi.h"
#include "base/format.h"
#include "base/json.h"
#include "base/panic.h"
#include "base/time.h"
#include "registry/api/v2/v2.h"
#include "registry/client/client.h"
#include "registry/client/transport/transport.h"
#include "registry/manifest/manifestlist/manifestlist.h"
#include "registry/manifest/ocischema/ocischema.h"
#include "registry/manifest/schema2/schema2.h"
#include "registry/storage/cache/cache.h"

namespace norvak::registry::client {
namespace {

namespace errcode = api::errcode;

// The schemas are filed while the process starts; naming them here links them into every
// program that talks to a registry.
[[maybe_unused]] const bool kSchemasFiled =
    manifest::schema2::Registered && manifest::ocischema::Registered && manifest::manifestlist::Registered;

// An answer may lack this header: tags::Get then falls back from HEAD to GET, and
// descriptorFromResponse works the descriptor out from the body.
constexpr std::string_view kDigestHeader = "Norvak-Content-Digest";
constexpr std::string_view kUploadUUIDHeader = "Norvak-Upload-UUID";

// Throws instead of returning an error, so callers that test only the result will not see it.
// Being noreturn, it lets methods that return a Result end without a return statement.
[[noreturn]] void notImplemented(const char* text) { base::ThrowPanic(base::Error::New(text)); }


struct tagsBody {
  std::vector<std::string> Tags;
};
// Describes the member so that the JSON decoder can find it; the tag line below ties it to the
// lower-case key "tags".
BOOST_DESCRIBE_STRUCT(tagsBody, (), (Tags))
NORVAK_TAGS(tagsBody, {"Tags", R"(json:"tags")"})

// What every service of one repository shares.
struct Shared {
  // Held through a pointer to const, so no service can alter these for the others. State that
  // changes during an upload belongs in httpBlobUpload, not here.
  httpclient::Client client;
  api::v2::URLBuilder ub;
  Named name;
};
using SharedPtr = std::shared_ptr<const Shared>;

// Builds and sends one request. On success the caller owns the response and must close its body on
// every path. A length of -1 goes with a body whose size is not stated, as in ReadFrom; the
// defaults mean no body and length 0.
base::Result<httpclient::ResponsePtr> send(const Shared& s, std::string_view method, const std::string& url,
                                           const std::vector<std::string>& accept = {},
                                           httpclient::Body body = nullptr, int64_t length = 0,
                                           const httpclient::Header* extra = nullptr) {
  auto req = httpclient::NewRequestWithContext(base::Context::Background(), method, url, nullptr);
  if (!req.ok()) return req.error();
  // Add, not Set, so that every media type in the list is kept instead of the last one replacing
  // the rest.
  for (const auto& a : accept) (*req)->Header.Add("Accept", a);
  if (extra) {
    for (const auto& [k, values] : extra->entries()) {
      for (const auto& v : values) (*req)->Header.Add(k, v);
    }
  }
  (*req)->Body = std::move(body);
  (*req)->ContentLength = length;
  return s.client.Do(*req);
}

// The close error is dropped because the outcome is taken from the status, headers and bytes
// already read.
void closeBody(const httpclient::ResponsePtr& resp) { resp->Body->Close().IgnoreError(); }

// The URL of the repository's content by digest, from one of the builder's routes.
using BuildFn = base::Result<std::string> (api::v2::URLBuilder::*)(const Named&) const;
// The build argument chooses the route, so manifests and blobs share the digest check: a digest
// that NameWithDigest refuses is reported before any request is made.
base::Result<std::string> digestURL(const Shared& s, const std::string& digest, BuildFn build) {
  auto ref = NameWithDigest(s.name, digest);
  if (!ref.ok()) return ref.error();
  return (s.ub.*build)(*ref);
}

// A DELETE whose answer only succeeds or fails.
base::Error deleteAt(const Shared& s, const base::Result<std::string>& url) {
  // Takes the URL as a Result so that callers can pass digestURL's outcome straight in; a failed
  // one comes back here and nothing is sent.
  if (!url.ok()) return url.error();
  auto resp = send(s, "DELETE", *url);
  if (!resp.ok()) return resp.error();
  // The error is built while the response is still open, and only then is the body closed.
  base::Error err = SuccessStatus((*resp)->StatusCode) ? base::Error() : HandleErrorResponse(*resp);
  closeBody(*resp);
  return err;
}

// Has two routes. With a digest header, the descriptor comes from headers alone and the body is
// untouched, which is what makes it usable on a HEAD answer. Without one, the body is read and
// parsed, so the response must be an open GET. The caller closes the body in both cases.
base::Result<Descriptor> descriptorFromResponse(const httpclient::ResponsePtr& resp) {
  Descriptor d;
  std::string media_type = resp->Header.Get("Content-Type");
  // Checked ahead of both routes, since UnmarshalManifest also needs the media type to choose how
  // to parse.
  if (media_type.empty()) return base::Error::New("missing or empty Content-Type header");
  d.MediaType = media_type;
  std::string digest_header = resp->Header.Get(kDigestHeader);
  if (digest_header.empty()) {
    auto body = ReadBounded(*resp->Body, kMaxManifestBytes, "manifest");
    if (!body.ok()) return body.error();
    auto parsed = UnmarshalManifest(media_type, *body);
    if (!parsed.ok()) return parsed.error();
    return parsed->Descriptor;
  }
  auto digest = ParseDigest(digest_header);
  if (!digest.ok()) return digest.error();
  d.Digest = *digest;
  std::string length = resp->Header.Get("Content-Length");
  // The size has no other source on this route, so a missing length is an error rather than a size
  // of zero.
  if (length.empty()) return base::Error::New("missing or empty Content-Length header");
  auto size = base::ParseInt(length);
  if (!size.ok()) return size.error();
  d.Size = *size;
  return d;
}

// ---- tags ----

class tags : public TagService {
 public:
  explicit tags(SharedPtr s) : s_(std::move(s)) {}

  // Follows the page links until a page has none, gathering tags in the order received. An error
  // on a later page discards the tags already gathered.
  base::Result<std::vector<std::string>> All(const base::Context&) override {
    std::vector<std::string> out;
    auto first = s_->ub.BuildTagsURL(s_->name);
    if (!first.ok()) return first.error();
    auto current = base::ParseURL(*first);
    if (!current.ok()) return current.error();
    // A registry whose links lead back, or on without end, ends the listing with an error.
    std::set<std::string> read;
    // One allowance covers the whole listing, not each page. If it were 100 bytes and the first
    // page took 60, the second could take at most 40. ReadBounded refuses anything larger, so the
    // subtraction below cannot wrap.
    size_t budget = kMaxTagListBytes;
    for (int pages = 1;; ++pages) {
      // Recorded before the next link is examined, so a page that links to itself is caught on its
      // first reading.
      read.insert(current->String());
      auto resp = send(*s_, "GET", current->String());
      if (!resp.ok()) return resp.error();
      if (!SuccessStatus((*resp)->StatusCode)) {
        auto err = HandleErrorResponse(*resp);
        closeBody(*resp);
        return err;
      }
      auto body = ReadBounded(*(*resp)->Body, budget, "tag listing");
      closeBody(*resp);
      if (!body.ok()) return body.error();
      budget -= body->size();
      auto page = DecodeTagPage(*body, (*resp)->Header.Get("Link"), *current);
      if (!page.ok()) return page.error();
      out.insert(out.end(), page->Tags.begin(), page->Tags.end());
      if (!page->Next) return out;
      if (read.count(page->Next->String()) != 0) {
        return base::Errorf("tag listing: the link to %s leads back to a page already read", page->Next->String());
      }
      // Reached only when another page is due, so a listing of exactly kMaxTagPages pages still
      // succeeds.
      if (pages >= kMaxTagPages) return base::Errorf("tag listing: more than %d pages", kMaxTagPages);
      *current = std::move(*page->Next);
    }
  }

  // Tries a HEAD first to avoid fetching the manifest. If that answer is a failure or has no
  // digest, a GET follows, and its status and body decide the result, so a HEAD failure status is
  // never reported itself.
  base::Result<Descriptor> Get(const base::Context&, const std::string& tag) override {
    auto ref = NameWithTag(s_->name, tag);
    if (!ref.ok()) return ref.error();
    auto url = s_->ub.BuildManifestURL(*ref);
    if (!url.ok()) return url.error();
    auto accept = ManifestMediaTypes();
    auto head = send(*s_, "HEAD", *url, accept);
    if (!head.ok()) return head.error();
    closeBody(*head);
    // The digest must be present here: the HEAD body is already closed, and descriptorFromResponse
    // would otherwise try to read it.
    if (SuccessStatus((*head)->StatusCode) && !(*head)->Header.Get(kDigestHeader).empty()) {
      return descriptorFromResponse(*head);
    }
    auto get = send(*s_, "GET", *url, accept);
    if (!get.ok()) return get.error();
    base::Result<Descriptor> out = SuccessStatus((*get)->StatusCode) ? descriptorFromResponse(*get)
                                                                     : base::Result<Descriptor>(HandleErrorResponse(*get));
    closeBody(*get);
    return out;
  }

  base::Result<std::vector<std::string>> Lookup(const base::Context&, const Descriptor&) override {
    notImplemented("not implemented");
  }
  base::Error Tag(const base::Context&, const std::string&, const Descriptor&) override {
    notImplemented("not implemented");
  }
  base::Error Untag(const base::Context&, const std::string&) override { notImplemented("not implemented"); }

 private:
  SharedPtr s_;
};


// ---- manifests ----

class manifests : public ManifestService {
 public:
  explicit manifests(SharedPtr s) : s_(std::move(s)) {}

  // Only a 404 means "no". Other failure statuses, such as 500, come back as errors, so a caller
  // must check the result before trusting false.
  base::Result<bool> Exists(const base::Context&, const std::string& digest) override {
    auto url = digestURL(*s_, digest, &api::v2::URLBuilder::BuildManifestURL);
    if (!url.ok()) return url.error();
    auto resp = send(*s_, "HEAD", *url);
    if (!resp.ok()) return resp.error();
    int status = (*resp)->StatusCode;
    base::Result<bool> out = SuccessStatus(status) ? base::Result<bool>(true)
                             : status == 404      ? base::Result<bool>(false)
                                                  : base::Result<bool>(HandleErrorResponse(*resp));
    closeBody(*resp);
    return out;
  }

  base::Result<ManifestPtr> Get(const base::Context&, const std::string& digest,
                                const std::vector<ManifestOption>& options) override {
    // Stays empty unless a tag option fills it. A tag replaces the digest argument entirely, and
    // with several tag options the last one wins.
    std::optional<Named> ref;
    std::optional<std::vector<std::string>> media_types;
    std::string* content_digest = nullptr;
    for (const auto& opt : options) {
      if (auto* t = dynamic_cast<const WithTagOption*>(opt.get())) {
        auto r = NameWithTag(s_->name, t->Tag);
        if (!r.ok()) return r.error();
        ref = *r;
      } else if (auto* m = dynamic_cast<const WithManifestMediaTypesOption*>(opt.get())) {
        media_types = m->MediaTypes;
      } else if (auto* c = dynamic_cast<const ContentDigestOption*>(opt.get())) {
        content_digest = c->Digest;
      } else if (auto err = opt->Apply(*this)) {
        return err;
      }
    }
    if (!ref) {
      auto r = NameWithDigest(s_->name, digest);
      if (!r.ok()) return r.error();
      ref = *r;
    }
    auto url = s_->ub.BuildManifestURL(*ref);
    if (!url.ok()) return url.error();
    auto resp = send(*s_, "GET", *url, media_types ? *media_types : ManifestMediaTypes());
    if (!resp.ok()) return resp.error();
    auto& r = *resp;
    // For exits taken while the body is still open. After ReadBounded the body is closed once for
    // success and failure alike, so the later returns do not use this.
    auto fail = [&](base::Error err) -> base::Result<ManifestPtr> {
      closeBody(r);
      return err;
    };
    // Tested before the general status check so that an unchanged manifest gets its own error
    // value, which callers can tell apart from a failure.
    if (r->StatusCode == 304) return fail(ErrManifestUnchanged);
    if (!SuccessStatus(r->StatusCode)) return fail(HandleErrorResponse(r));
    if (content_digest) {
      // The caller's string is written only if the header parses; otherwise it keeps its old
      // value. This happens before the body is read, so it may be set even when the call then
      // fails.
      if (auto d = ParseDigest(r->Header.Get(kDigestHeader)); d.ok()) *content_digest = *d;
    }
    auto body = ReadBounded(*r->Body, kMaxManifestBytes, "manifest");
    closeBody(r);
    if (!body.ok()) return body.error();
    auto parsed = UnmarshalManifest(r->Header.Get("Content-Type"), *body);
    if (!parsed.ok()) return parsed.error();
    return parsed->Manifest;
  }

  // Stores under a tag if an option names one, otherwise under the content's own digest. The
  // string returned is the digest the registry reports, not one worked out here.
  base::Result<std::string> Put(const base::Context&, const Manifest& m,
                                const std::vector<ManifestOption>& options) override {
    Named ref = s_->name;
    bool tagged = false;
    for (const auto& opt : options) {
      if (auto* t = dynamic_cast<const WithTagOption*>(opt.get())) {
        auto r = NameWithTag(ref, t->Tag);
        if (!r.ok()) return r.error();
        ref = *r;
        tagged = true;
      } else if (auto err = opt->Apply(*this)) {
        return err;
      }
    }
    auto payload = m.Payload();
    if (!payload.ok()) return payload.error();
    if (!tagged) {
      // An untagged manifest needs its digest for the URL, so the payload is parsed again just to
      // obtain its descriptor. A payload that UnmarshalManifest rejects therefore fails before
      // anything is sent.
      auto parsed = UnmarshalManifest(payload->MediaType, payload->Bytes);
      if (!parsed.ok()) return parsed.error();
      auto r = NameWithDigest(s_->name, parsed->Descriptor.Digest);
      if (!r.ok()) return r.error();
      ref = *r;
    }
    auto url = s_->ub.BuildManifestURL(ref);
    if (!url.ok()) return url.error();
    httpclient::Header h;
    h.Set("Content-Type", payload->MediaType);
    auto length = static_cast<int64_t>(payload->Bytes.size());
    auto resp = send(*s_, "PUT", *url, {}, httpclient::StringBody(payload->Bytes), length, &h);
    if (!resp.ok()) return resp.error();
    base::Result<std::string> out = SuccessStatus((*resp)->StatusCode)
                                        ? ParseDigest((*resp)->Header.Get(kDigestHeader))
                                        : base::Result<std::string>(HandleErrorResponse(*resp));
    closeBody(*resp);
    return out;
  }

  base::Error Delete(const base::Context&, const std::string& digest) override {
    return deleteAt(*s_, digestURL(*s_, digest, &api::v2::URLBuilder::BuildManifestURL));
  }


 private:
  SharedPtr s_;
};

// ---- blobs ----

class blobStatter : public BlobDescriptorService {
 public:
  explicit blobStatter(SharedPtr s) : s_(std::move(s)) {}

  base::Result<Descriptor> Stat(const base::Context&, const std::string& digest) override {
    auto url = digestURL(*s_, digest, &api::v2::URLBuilder::BuildBlobURL);
    if (!url.ok()) return url.error();
    auto resp = send(*s_, "HEAD", *url);
    if (!resp.ok()) return resp.error();
    // describe may pass the response to HandleErrorResponse, so it has to run before the close.
    auto out = describe(*resp, *url, digest);
    closeBody(*resp);
    return out;
  }

  base::Error Clear(const base::Context&, const std::string& digest) override {
    return deleteAt(*s_, digestURL(*s_, digest, &api::v2::URLBuilder::BuildBlobURL));
  }

  // Does nothing and reports success: this statter keeps no descriptors and asks the registry on
  // each Stat.
  base::Error SetDescriptor(const base::Context&, const std::string&, const Descriptor&) override { return {}; }

 private:
  static base::Result<Descriptor> describe(const httpclient::ResponsePtr& r, const std::string& url,
                                           const std::string& digest) {
    if (SuccessStatus(r->StatusCode)) {
      std::string length = r->Header.Get("Content-Length");
      if (length.empty()) return base::Errorf("missing content-length header for request: %s", url);
      auto size = base::ParseInt(length);
      if (!size.ok()) return base::Errorf("error parsing content-length: %v", size.error());
      // The digest is the one asked for, not one read from the answer; only the media type and
      // size come from headers.
      return Descriptor{r->Header.Get("Content-Type"), *size, digest};
    }
    if (r->StatusCode == 404) return ErrUnknownBlob;
    return HandleErrorResponse(r);
  }

  SharedPtr s_;
};

// One upload in progress. Each accepted PATCH replaces location_, and the next request must go to
// the new one, so calls must be made one after another; nothing here locks the state.
class httpBlobUpload : public BlobWriter {
 public:
  httpBlobUpload(SharedPtr s, std::shared_ptr<BlobStatter> statter, std::string uuid, std::string location)
      : s_(std::move(s)),
        statter_(std::move(statter)),
        uuid_(std::move(uuid)),
        started_at_(base::Now()),
        location_(std::move(location)) {}

  // Sends the reader as a single PATCH with no stated length. The result is the span the registry
  // reports holding, not a count of the bytes read here.
  base::Result<int64_t> ReadFrom(httpclient::Body reader) override {
    httpclient::Header h;
    h.Set("Content-Type", "application/octet-stream");
    auto resp = send(*s_, "PATCH", location_, {}, std::move(reader), -1, &h);
    if (!resp.ok()) return resp.error();
    auto out = accepted(*resp);
    closeBody(*resp);
    return out;
  }

  // Sends one chunk, labelled with its inclusive position. With offset_ 0, five bytes go out as
  // "0-4"; a "Range" of "0-4" back gives 5 held. Three more go out as "5-7", and "0-7" gives 8
  // held, of which 8 - 5 = 3 are counted as written.
  base::Result<size_t> Write(std::string_view bytes) override {
    httpclient::Header h;
    auto n = static_cast<int64_t>(bytes.size());
    h.Set("Content-Range", base::Sprintf("%d-%d", offset_, offset_ + n - 1));
    h.Set("Content-Length", base::Sprintf("%d", n));
    h.Set("Content-Type", "application/octet-stream");
    auto resp = send(*s_, "PATCH", location_, {}, httpclient::StringBody(std::string(bytes)), n, &h);
    if (!resp.ok()) return resp.error();
    auto held = accepted(*resp);
    closeBody(*resp);
    if (!held.ok()) return held.error();
    // The registry's span runs from 0 to its last byte, so it counts every chunk so far: the
    // next chunk starts after it, and this one counts what the span grew by.
    int64_t written = std::clamp<int64_t>(*held - offset_, 0, n);
    // Follows the registry's count rather than n. If it kept only two of five first bytes ("0-1"),
    // this returns 2 and the next chunk starts at offset 2, so callers must resend the remainder.
    offset_ = *held;
    return static_cast<size_t>(written);
  }

  // Finishes the upload by naming its digest. Of the descriptor passed in, only the digest is
  // used; the one returned comes from a fresh Stat through statter_, so a Stat failure is reported
  // even though the registry accepted the PUT.
  base::Result<Descriptor> Commit(const base::Context& ctx, const Descriptor& d) override {
    auto u = base::ParseURL(location_);
    if (!u.ok()) return u.error();
    auto q = u->Query();
    // Added to the location's existing query, not put in its place, because the registry may keep
    // upload state there: "?state=x" goes out carrying both state and digest.
    q["digest"] = {d.Digest};
    u->RawQuery = base::EncodeValues(q);
    auto resp = send(*s_, "PUT", u->String());
    if (!resp.ok()) return resp.error();
    int status = (*resp)->StatusCode;
    base::Error err = SuccessStatus(status) ? base::Error()
                      : status == 404       ? ErrUnknownUpload
                                            : HandleErrorResponse(*resp);
    closeBody(*resp);
    if (err) return err;
    return statter_->Stat(ctx, d.Digest);
  }

  // A 404 counts as success, since an upload the registry no longer knows needs no cancelling.
  base::Error Cancel(const base::Context&) override {
    auto resp = send(*s_, "DELETE", location_);
    if (!resp.ok()) return resp.error();
    int status = (*resp)->StatusCode;
    base::Error err = SuccessStatus(status) || status == 404 ? base::Error() : HandleErrorResponse(*resp);
    closeBody(*resp);
    return err;
  }

  // Sends no request, so it neither completes nor abandons the upload; that takes Commit or
  // Cancel.
  base::Error Close() override {
    closed_ = true;
    return {};
  }
  std::string ID() const override { return uuid_; }
  int64_t Size() const override { return offset_; }
  base::Time StartedAt() const override { return started_at_; }

 private:
  // The byte count of an accepted PATCH, from the "Range" the registry now holds.
  base::Result<int64_t> accepted(const httpclient::ResponsePtr& resp) {
    if (!SuccessStatus(resp->StatusCode)) {
      if (resp->StatusCode == 404) return ErrUnknownUpload;
      return HandleErrorResponse(resp);
    }
    uuid_ = resp->Header.Get(kUploadUUIDHeader);
    // Resolved against the present location, so a relative "Location" works. The new value is
    // stored before "Range" is parsed, so a malformed range still leaves the upload pointing at
    // the latest location.
    auto loc = SanitizeLocation(resp->Header.Get("Location"), location_);
    if (!loc.ok()) return loc.error();
    location_ = *loc;
    std::string range = resp->Header.Get("Range");
    auto dash = range.find('-');
    // Also catches a missing "Range" header, which arrives as an empty string with no dash.
    if (dash == std::string::npos) return base::Errorf("bad range format: %s", range);
    auto start = base::ParseInt(range.substr(0, dash));
    if (!start.ok()) return start.error();
    auto end = base::ParseInt(range.substr(dash + 1));
    if (!end.ok()) return end.error();
    if (*end < *start) return base::Errorf("bad range format: %s", range);
    // Both ends are inclusive, hence the 1: "0-4" is five bytes.
    return *end - *start + 1;
  }

  SharedPtr s_;
  std::shared_ptr<BlobStatter> statter_;
  std::string uuid_;
  base::Time started_at_;
  std::string location_;
  // Bytes held according to the last Write the registry accepted; also the start of the next
  // chunk.
  int64_t offset_ = 0;
  bool closed_ = false;
};

class blobs : public BlobStore {
 public:
  blobs(SharedPtr s, std::shared_ptr<BlobDescriptorService> statter) : s_(std::move(s)), statter_(std::move(statter)) {}

  base::Result<Descriptor> Stat(const base::Context& ctx, const std::string& digest) override {
    return statter_->Stat(ctx, digest);
  }

  base::Result<std::unique_ptr<ReadSeekCloser>> Open(const base::Context&, const std::string& digest) override {
    auto url = digestURL(*s_, digest, &api::v2::URLBuilder::BuildBlobURL);
    if (!url.ok()) return url.error();
    // Gives failed reads the same errors as blobStatter, so a missing blob is ErrUnknownBlob
    // whether it is opened or only described.
    return transport::NewHTTPReadSeeker(s_->client, *url, [](const httpclient::ResponsePtr& resp) {
      if (resp->StatusCode == 404) return ErrUnknownBlob;
      return HandleErrorResponse(resp);
    });
  }

  base::Result<std::string> Get(const base::Context& ctx, const std::string& digest) override {
    auto reader = Open(ctx, digest);
    if (!reader.ok()) return reader.error();
    // No size is declared (-1), so kMaxInMemoryBlobBytes is the bound. The reader is closed
    // whatever the outcome, and a read or digest error takes precedence over a close error.
    auto out = ReadBlob(**reader, digest, -1, kMaxInMemoryBlobBytes);
    auto close_err = (*reader)->Close();
    if (!out.ok()) return out.error();
    if (close_err) return close_err;
    return out;
  }

  // Runs a whole upload: Create, one ReadFrom, then Commit. The digest is gathered while the body
  // is being read, so it can be taken only after ReadFrom has returned.
  base::Result<Descriptor> Put(const base::Context& ctx, const std::string& media_type,
                               std::string_view bytes) override {
    auto writer = Create(ctx, {});
    if (!writer.ok()) return writer.error();
    auto digester = std::make_shared<Digester>();
    auto n = (*writer)->ReadFrom(std::make_shared<digestingBody>(std::string(bytes), digester));
    if (!n.ok()) return n.error();
    // Compares the registry's count with what was given, so a partial upload is never committed.
    if (*n < static_cast<int64_t>(bytes.size())) {
      return base::Errorf("short copy: wrote %d of %d", *n, bytes.size());
    }
    return (*writer)->Commit(ctx, Descriptor{media_type, static_cast<int64_t>(bytes.size()), digester->Digest()});
  }

  base::Result<std::unique_ptr<BlobWriter>> Create(const base::Context& ctx,
                                                  const std::vector<CreateOption>& options) override {
    CreateOptions opts;
    for (const auto& o : options) {
      if (auto err = o->Apply(opts)) return err;
    }
    std::vector<base::Values> values;
    if (opts.Mount.ShouldMount) {
      // Asks the registry to link an existing blob: "from" is the source repository and "mount"
      // the digest wanted. Without a mount option the list stays empty and the POST is a plain
      // start.
      values.push_back({{"from", {opts.Mount.From.Name()}}, {"mount", {opts.Mount.From.Digest}}});
    }
    auto url = s_->ub.BuildBlobUploadURL(s_->name, values);
    if (!url.ok()) return url.error();
    auto resp = send(*s_, "POST", *url);
    if (!resp.ok()) return resp.error();
    auto& r = *resp;
    base::Result<std::unique_ptr<BlobWriter>> out = started(ctx, opts, r, *url);
    closeBody(r);
    return out;
  }

  base::Error Delete(const base::Context& ctx, const std::string& digest) override {
    return statter_->Clear(ctx, digest);
  }

 private:
  // Sorts the answers to a POST. A 202 gives a writer, also when a mount was requested but the
  // registry chose an ordinary upload. A 201 after a mount request means the blob is already in
  // place, so there is nothing to write.
  base::Result<std::unique_ptr<BlobWriter>> started(const base::Context& ctx, const CreateOptions& opts,
                                                    const httpclient::ResponsePtr& r, const std::string& url) {
    if (r->StatusCode == 201) {
      // Without a mount there is no source to describe: the registry took a bare POST as a
      // finished upload, which is a failed answer to a start.
      if (!opts.Mount.ShouldMount) return HandleErrorResponse(r);
      auto d = statter_->Stat(ctx, opts.Mount.From.Digest);
      if (!d.ok()) return d.error();
      // A successful mount is delivered as an error value, because the result has room only for a
      // writer. Callers that request a mount must recognise ErrBlobMounted and take the descriptor
      // from it.
      return base::Error(std::make_shared<ErrBlobMounted>(opts.Mount.From, *d));
    }
    if (r->StatusCode == 202) {
      auto location = SanitizeLocation(r->Header.Get("Location"), url);
      if (!location.ok()) return location.error();
      return std::unique_ptr<BlobWriter>(
          std::make_unique<httpBlobUpload>(s_, statter_, r->Header.Get(kUploadUUIDHeader), *location));
    }
    return HandleErrorResponse(r);
  }

  // The bytes of a put, fed through a digester as they are sent.
  class digestingBody : public httpclient::ReadCloser {
   public:
    digestingBody(std::string data, std::shared_ptr<Digester> d) : data_(std::move(data)), d_(std::move(d)) {}
    // Hands out at most n bytes and hashes exactly those. Ten bytes read through a four-byte
    // buffer come as 4, 4 and 2, and the next call gives ErrEOF. Empty data gives ErrEOF at once.
    base::Result<size_t> Read(char* buf, size_t n) override {
      if (pos_ >= data_.size()) return base::ErrEOF;
      size_t k = std::min(n, data_.size() - pos_);
      std::memcpy(buf, data_.data() + pos_, k);
      d_->Write(buf, k);
      pos_ += k;
      return k;
    }
    base::Error Close() override { return {}; }

   private:
    std::string data_;
    size_t pos_ = 0;
    std::shared_ptr<Digester> d_;
  };

  SharedPtr s_;
  // Shared with every upload this store starts, so Stat and the lookup after Commit go through the
  // same statter.
  std::shared_ptr<BlobDescriptorService> statter_;
};

class mountFrom : public BlobCreateOption {
 public:
  explicit mountFrom(Named ref) : ref_(std::move(ref)) {}
  base::Error Apply(BlobCreateTarget& target) const override {
    // The option interface accepts any target, but only CreateOptions has a mount to fill; another
    // type is reported as an error, not ignored.
    auto* opts = dynamic_cast<CreateOptions*>(&target);
    if (!opts) return base::Errorf("unexpected options type: %s", base::detail::ShortTypeName(typeid(target)));
    opts->Mount.ShouldMount = true;
    // Create and started read the digest from this reference, so it should name a blob by digest
    // and not just a repository.
    opts->Mount.From = ref_;
    return {};
  }

 private:
  Named ref_;
};

class repository : public Repository {
 public:
  explicit repository(SharedPtr s) : s_(std::move(s)) {}
  std::shared_ptr<BlobStore> Blobs(const base::Context&) override {
    // Each call creates a cache provider of its own, so two stores from the same repository do not
    // share cached descriptors.
    auto statter = storage::cache::NewCachedBlobStatter(storage::cache::NewInMemoryBlobDescriptorCacheProvider(),
                                                        std::make_shared<blobStatter>(s_));
    return std::make_shared<blobs>(s_, std::move(statter));
  }
  base::Result<std::shared_ptr<ManifestService>> Manifests(const base::Context&,
                                                           const std::vector<ManifestOption>&) override {
    return std::shared_ptr<ManifestService>(std::make_shared<manifests>(s_));
  }
  const registry::Named& Named() const override { return s_->name; }
  std::shared_ptr<TagService> Tags(const base::Context&) override { return std::make_shared<tags>(s_); }

 private:
  SharedPtr s_;
};

}  // namespace

// Asks for one byte beyond the limit to tell a full body from an oversized one. With a limit of
// 10, ten bytes pass, while an eleventh makes it an error instead of a silent cut. A limit of 0
// admits only an empty body.
base::Result<std::string> ReadBounded(httpclient::ReadCloser& body, size_t limit, std::string_view what) {
  auto out = httpclient::ReadAtMost(body, limit + 1);
  if (!out.ok()) return out.error();
  if (out->size() > limit) return base::Errorf("%s is larger than %d bytes", what, limit);
  return out;
}

// Returns content only if its length and digest both hold. A size of zero or more must be met
// exactly and is used in place of limit; a negative size means undeclared, and limit is then the
// most accepted. The reader is left for the caller to close.
base::Result<std::string> ReadBlob(ReadSeekCloser& reader, const std::string& digest, int64_t size, size_t limit) {
  auto parsed = ParseDigest(digest);
  if (!parsed.ok()) return parsed.error();
  // One byte past the declared size tells a longer blob without reading the rest of it.
  const size_t most = size >= 0 ? static_cast<size_t>(size) : limit;
  // The algorithm is the part before the colon, "sha256" in "sha256:...", so the result can be
  // compared with the digest asked for.
  Digester digester(digest.substr(0, digest.find(':')));
  std::string out;
  char buf[64 * 1024];
  while (out.size() <= most) {
    // The loop condition keeps this at least 1. For a declared size of 5 the first read asks for 6
    // bytes; if 5 arrive, the next asks for 1, which should find the end.
    auto n = reader.Read(buf, std::min(sizeof buf, most + 1 - out.size()));
    if (!n.ok()) {
      if (n.error() != base::ErrEOF) return n.error();
      break;
    }
    out.append(buf, *n);
    // An oversized blob is refused below whatever its digest, so its last piece is not hashed.
    if (out.size() > most) break;
    digester.Write(buf, *n);
  }
  if (out.size() > most) {
    if (size >= 0) return base::Errorf("blob %s is longer than its declared %d bytes", digest, size);
    return base::Errorf("blob %s is larger than %d bytes", digest, limit);
  }
  // Applies only to a declared size; without one, a blob shorter than the limit is normal.
  if (size >= 0 && out.size() < most) {
    return base::Errorf("blob %s ended after %d of its declared %d bytes", digest, out.size(), size);
  }
  if (std::string got = digester.Digest(); got != digest) {
    return base::Errorf("blob %s does not match its digest: its content is %s", digest, got);
  }
  return out;
}

// Splits a listing answer into its tags and the absolute URL of the next page. An empty link
// leaves Next unset, which is how All knows to stop.
base::Result<TagPage> DecodeTagPage(std::string_view body, const std::string& link, const base::URL& current) {
  tagsBody b;
  if (auto err = base::json::Unmarshal(body, b)) return err;
  TagPage page{std::move(b.Tags), std::nullopt};
  if (link.empty()) return page;
  // For a link of "</v2/app/tags/list?last=b>; rel=next", this keeps the part before the
  // semicolon, the trimming below removes the angle brackets, and the remaining path is resolved
  // against the current page.
  std::string target = link.substr(0, link.find(';'));
  size_t from = target.find_first_not_of("<>");
  size_t to = target.find_last_not_of("<>");
  // A target made only of brackets has no first character to keep; without this case, substr would
  // be given npos and throw.
  target = from == std::string::npos ? "" : target.substr(from, to - from + 1);
  auto ref = base::ParseURL(target);
  if (!ref.ok()) return ref.error();
  base::URL next = current.ResolveReference(*ref);
  // Compared after resolving, so relative links pass and absolute ones must match. The scheme
  // counts too: a listing begun over https cannot continue over http.
  if (next.Scheme != current.Scheme || next.Host != current.Host) {
    return base::Errorf("tag listing: the link to %s leaves the registry %s", next.String(), current.Host);
  }
  page.Next = std::move(next);
  return page;
}

// The option keeps the bare pointer, and manifests::Get writes through it, so the string must
// outlive that call.
ManifestOption ReturnContentDigest(std::string* digest) { return std::make_shared<ContentDigestOption>(digest); }

CreateOption WithMountFrom(Named ref) { return std::make_shared<mountFrom>(std::move(ref)); }

// Makes an upload location absolute: a path such as "/v2/app/blobs/uploads/u2" takes its scheme
// and host from base_url, which is the URL the request was sent to.
base::Result<std::string> SanitizeLocation(const std::string& location, const std::string& base_url) {
  auto loc = base::ParseURL(location);
  if (!loc.ok()) return loc.error();
  auto b = base::ParseURL(base_url);
  if (!b.ok()) return b.error();
  return b->ResolveReference(*loc).String();
}

// Runs before each redirect is followed, with the earlier requests in via, oldest first. Returning
// an error stops the chain.
base::Error CheckHTTPRedirect(httpclient::Request& req, const std::vector<httpclient::RequestPtr>& via) {
  if (via.size() >= 10) return base::Error::New("stopped after 10 redirects");
  if (via.empty()) return {};
  for (const char* name : {"Accept", "Range"}) {
    // Takes the values from the first request, so they survive a chain of several hops. Losing
    // "Range" could turn a partial blob read into a full one, and losing "Accept" could change the
    // manifest type returned.
    for (const auto& v : via.front()->Header.Values(name)) {
      auto have = req.Header.Values(name);
      // Adds only what is absent, so a value the HTTP client has already carried over is not sent
      // twice.
      if (std::find(have.begin(), have.end(), v) == have.end()) req.Header.Add(name, v);
    }
  }
  return {};
}

base::Result<std::shared_ptr<Repository>> NewRepository(Named name, const std::string& base_url,
                                                        std::shared_ptr<httpclient::RoundTripper> transport) {
  auto ub = api::v2::NewURLBuilderFromString(base_url, false);
  if (!ub.ok()) return ub.error();
  httpclient::Client client;
  client.Transport = std::move(transport);
  // Must be set before the client moves into Shared, which is const from then on.
  client.CheckRedirect = CheckHTTPRedirect;
  auto shared = std::make_shared<const Shared>(Shared{std::move(client), *ub, std::move(name)});
  return std::shared_ptr<Repository>(std::make_shared<repository>(std::move(shared)));
}

}  // namespace norvak::registry::client
