#include "registry/client/client.h"

#include <gtest/gtest.h>

#include "common/pkg/httpclient/httptest/server.h"
#include "registry/api/errcode/errcode.h"
#include "registry/api/v2/v2.h"
#include "registry/client/transport/transport.h"
#include "registry/manifest/ocischema/ocischema.h"
#include "registry/storage/cache/cache.h"
#include "standins/registry/registry.h"

namespace norvak::registry::client {
namespace {

namespace errcode = api::errcode;
using standins::registry::Options;
using standins::registry::Server;

// Builds a response with no server behind it. An empty content type leaves the header out
// altogether, which is a case of its own in the table below.
httpclient::ResponsePtr Answer(int status, std::string content_type, std::string body,
                               std::vector<std::string> challenges = {}) {
  auto r = std::make_shared<httpclient::Response>();
  r->StatusCode = status;
  r->Status = std::to_string(status) + " " + httpclient::StatusText(status);
  if (!content_type.empty()) r->Header.Set("Content-Type", content_type);
  for (auto& c : challenges) r->Header.Add("WWW-Authenticate", c);
  r->Body = httpclient::StringBody(std::move(body));
  return r;
}

// The codes and messages of an error value, entry by entry ("CODE: message").
std::vector<std::string> Entries(const base::Error& err) {
  // A single error is treated as a list of one, so both shapes a failure can take are compared in
  // the same way.
  std::vector<base::Error> list{err};
  if (auto* errs = dynamic_cast<const errcode::Errors*>(err.get())) list = errs->List;
  std::vector<std::string> out;
  for (const auto& e : list) {
    std::string msg;
    // An Error carries its own message and a CodeError the default one of its code. Anything else
    // is put in parentheses, so it cannot pass for a registry error in a comparison.
    if (auto* re = dynamic_cast<const errcode::Error*>(e.get())) msg = re->Msg;
    else if (dynamic_cast<const errcode::CodeError*>(e.get())) msg = errcode::CodeOf(e).Message();
    else msg = "(" + e.Message() + ")";
    out.push_back(errcode::CodeOf(e).String() + ": " + msg);
  }
  return out;
}

TEST(HandleErrorResponse, FailedAnswersBecomeRegistryErrors) {
  const std::string denied_body = R"({"errors":[{"code":"DENIED","message":"no push for you"}]})";
  struct Case {
    const char* name;
    httpclient::ResponsePtr resp;
    std::vector<std::string> want;
  } cases[] = {
      {"insufficient scope: the challenge's error first, then the body's",
       Answer(401, "application/json", denied_body, {R"(Bearer realm="r",error="insufficient_scope")"}),
       {"DENIED: requested access to the resource is denied", "DENIED: no push for you"}},
      {"a described challenge names its description",
       Answer(401, "application/json", denied_body,
              {R"(Bearer realm="r",error="invalid_token",error_description="token expired")"}),
       {"UNAUTHORIZED: token expired", "DENIED: no push for you"}},
      {"a plain-text 401 without bearer error", Answer(401, "", "go away", {R"(Basic realm="r")"}),
       {"UNAUTHORIZED: go away"}},
      {"an HTML 403", Answer(403, "text/html", "<html>no</html>"), {"DENIED: <html>no</html>"}},
      {"a 429 without content type", Answer(429, "", "slow down"), {"TOOMANYREQUESTS: slow down"}},
      {"details with a charset parameter", Answer(404, "application/json; charset=utf-8", R"({"details":"gone"})"),
       {"UNKNOWN: gone"}},
      {"an unknown code", Answer(404, "application/json", R"({"errors":[{"code":"NOPE","message":"x"}]})"),
       {"UNKNOWN: x"}},
  };
  // When a bearer challenge names an error, that entry comes before those of the body, and
  // insufficient_scope gives DENIED although the status is 401. A body that is not JSON becomes
  // the message itself, under a code chosen from the status: 401 UNAUTHORIZED, 403 DENIED, 429
  // TOOMANYREQUESTS.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Entries(HandleErrorResponse(c.resp)), c.want);
  }
}

TEST(HandleErrorResponse, UnreadableBodiesAndOtherStatuses) {
  // Valid JSON with an empty error list tells nothing, so it is reported as an unreadable body
  // with the raw text quoted in the message.
  auto empty_list = HandleErrorResponse(Answer(400, "application/json", R"({"errors":[]})"));
  auto* u = base::As<UnexpectedHTTPResponseError>(empty_list);
  ASSERT_NE(u, nullptr) << empty_list.Message();
  EXPECT_EQ(u->StatusCode, 400);
  // Compared with the shared error value and not by text, so callers can recognise this case in
  // the same way.
  EXPECT_EQ(u->ParseErr, ErrNoErrorsInBody);
  EXPECT_EQ(empty_list.Message(),
            R"(error parsing HTTP 400 response body: no error details found in HTTP response body: "{\"errors\":[]}")");

  // A 401 whose JSON holds no errors: the default message, the raw body as detail.
  auto unauth = HandleErrorResponse(Answer(401, "application/json", R"({"errors":[]})"));
  auto* e = dynamic_cast<const errcode::Error*>(unauth.get());
  ASSERT_NE(e, nullptr) << unauth.Message();
  EXPECT_EQ(e->Code, errcode::ErrorCodeUnauthorized);
  EXPECT_EQ(e->Msg, "authentication required");
  EXPECT_TRUE(e->Detail.has_value());

  // Both statuses lie outside 400-499, so the body is not used even though it holds a proper
  // DENIED entry; the message comes from the status line alone.
  for (int status : {500, 302}) {
    auto err = HandleErrorResponse(Answer(status, "application/json", R"({"errors":[{"code":"DENIED"}]})"));
    ASSERT_NE(base::As<UnexpectedHTTPStatusError>(err), nullptr);
    EXPECT_EQ(err.Message(), "received unexpected HTTP status: " + std::to_string(status) + " " +
                                 httpclient::StatusText(status));
  }
  // The media type cannot be parsed, and this is reported before the body, which would be valid
  // JSON, is looked at.
  auto bad_type = HandleErrorResponse(Answer(404, "application/json;;=", "{}"));
  EXPECT_TRUE(base::HasPrefix(bad_type.Message(), "failed parsing content-type: ")) << bad_type.Message();
}

// A registry of our own on loopback, and a repository of it.
struct Registry {
  explicit Registry(Options o = {}) {
    auto s = Server::Start(std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
  }
  // Each call makes a new repository with a transport of its own, so nothing cached in one is seen
  // by another. The registry owns the server and must outlive the repositories it hands out.
  std::shared_ptr<Repository> Repo(const std::string& path, std::vector<transport::Modifier> modifiers = {}) {
    Named name;
    name.Path = path;
    auto r = NewRepository(name, server->URL(), transport::NewTransport(nullptr, std::move(modifiers)));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return *r;
  }
  std::unique_ptr<Server> server;
};

const base::Context kCtx = base::Context::Background();

// The exact bytes matter, because a manifest's digest is taken over them: a change of spacing here
// would give another digest. The config digest and size are the caller's, and there are no layers.
std::string OCIManifest(const std::string& config_digest, int64_t size) {
  return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","size":)" +
         std::to_string(size) + R"(,"digest":")" + config_digest + R"("},"layers":[]})";
}

TEST(Repository, BlobsGoUpAndComeBackThroughTheStandIn) {
  Registry reg;
  auto repo = reg.Repo("team/app");
  auto blobs = repo->Blobs(kCtx);

  auto put = blobs->Put(kCtx, "application/octet-stream", "abc");
  ASSERT_TRUE(put.ok()) << put.error().Message();
  EXPECT_EQ(put->Digest, FromBytes("abc"));
  EXPECT_EQ(put->Size, 3);
  // Reads the server's own storage, so the upload is confirmed without relying on the client's
  // download.
  EXPECT_EQ(reg.server->Blob("team/app", put->Digest), "abc");
  // One PATCH with the whole stream and no Content-Range, then the PUT with the digest.
  int patches = 0;
  for (const auto& r : reg.server->Requests()) {
    if (r.Method == "PATCH") {
      patches++;
      EXPECT_FALSE(r.Header.Has("Content-Range"));
    }
    if (r.Method == "PUT") {
      // The colon between algorithm and hash has to be escaped as %3A in the query.
      EXPECT_NE(r.Target.find("digest=sha256%3A"), std::string::npos) << r.Target;
    }
  }
  EXPECT_EQ(patches, 1);

  auto got = blobs->Get(kCtx, put->Digest);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "abc");

  // A missing blob gives the same error value from Stat and from Get, so a caller can test for it
  // in one way.
  auto missing = blobs->Stat(kCtx, FromBytes("nothing"));
  EXPECT_EQ(missing.error(), ErrUnknownBlob);
  auto missing_read = blobs->Get(kCtx, FromBytes("nothing"));
  EXPECT_EQ(missing_read.error(), ErrUnknownBlob);
}

TEST(Repository, ChunkedUploadAndCancel) {
  Registry reg;
  auto blobs = reg.Repo("chunks")->Blobs(kCtx);
  auto w = blobs->Create(kCtx, {});
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_FALSE((*w)->ID().empty());
  std::string all;
  // The pieces are 6, 7 and 5 bytes long, 18 in all. Each Write sends its own PATCH, and Size must
  // grow at once with each piece.
  for (std::string chunk : {"first ", "second ", "third"}) {
    auto n = (*w)->Write(chunk);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    all += chunk;
    EXPECT_EQ((*w)->Size(), static_cast<int64_t>(all.size()));
  }
  // The commit states the size and digest of all pieces together, not of the last one.
  auto d = (*w)->Commit(kCtx, Descriptor{"application/octet-stream", static_cast<int64_t>(all.size()), FromBytes(all)});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->Size, static_cast<int64_t>(all.size()));
  EXPECT_EQ(reg.server->Blob("chunks", FromBytes(all)), all);
  std::vector<std::string> ranges;
  for (const auto& r : reg.server->Requests()) {
    if (r.Method == "PATCH") ranges.push_back(r.Header.Get("Content-Range"));
  }
  // Both ends of a range are inclusive, so 6 bytes from 0 are 0-5, the next 7 are 6-12 and the
  // last 5 are 13-17.
  EXPECT_EQ(ranges, (std::vector<std::string>{"0-5", "6-12", "13-17"}));

  // A second upload, because the first one is finished by its commit.
  auto again = blobs->Create(kCtx, {});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE((*again)->Cancel(kCtx));
  // The registry forgot it: cancelling twice still succeeds, writing fails as unknown.
  EXPECT_FALSE((*again)->Cancel(kCtx));
  EXPECT_EQ((*again)->Write("x").error(), ErrUnknownUpload);
}

TEST(Repository, MountFromAnotherRepository) {
  Registry reg;
  std::string digest = reg.server->PutBlob("source", "layer bytes");
  auto blobs = reg.Repo("target")->Blobs(kCtx);
  Named from;
  from.Path = "source";
  from.Digest = digest;
  auto w = blobs->Create(kCtx, {WithMountFrom(from)});
  // A mount leaves nothing to upload, so success arrives as an ErrBlobMounted error that carries
  // the blob's descriptor.
  ASSERT_FALSE(w.ok());
  auto* mounted = base::As<ErrBlobMounted>(w.error());
  ASSERT_NE(mounted, nullptr) << w.error().Message();
  EXPECT_EQ(mounted->Descriptor.Digest, digest);
  // "layer bytes" is 11 bytes long; the size has to be right although this client never sent the
  // content.
  EXPECT_EQ(mounted->Descriptor.Size, 11);
  EXPECT_EQ(reg.server->Blob("target", digest), "layer bytes");
  // The mount must be the very first request: the client does not look the blob up beforehand.
  auto post = reg.server->Requests().front();
  EXPECT_EQ(post.Method, "POST");
  EXPECT_NE(post.Target.find("?from=source&mount=sha256%3A"), std::string::npos) << post.Target;

  // A blob the source lacks: the registry starts an ordinary upload instead.
  from.Digest = FromBytes("absent");
  auto started = blobs->Create(kCtx, {WithMountFrom(from)});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  // Ends the upload that the registry opened, so no unfinished one is left behind.
  EXPECT_FALSE((*started)->Cancel(kCtx));
}

TEST(Repository, StatIsCachedPerStore) {
  Registry reg;
  std::string digest = reg.server->PutBlob("cached", "12345");
  auto blobs = reg.Repo("cached")->Blobs(kCtx);
  // The counters are not reset for a test, so their values are noted first and only the
  // differences are checked.
  double requests = storage::cache::CacheCount("Request");
  double hits = storage::cache::CacheCount("Hit");
  for (int i = 0; i < 2; i++) {
    auto d = blobs->Stat(kCtx, digest);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(d->Size, 5);
    EXPECT_EQ(d->MediaType, "application/octet-stream");
  }
  // Two lookups, of which the first misses and asks the registry, and the second is a hit. That
  // makes two requests to the cache, one hit and a single HEAD on the wire.
  EXPECT_EQ(storage::cache::CacheCount("Request"), requests + 2);
  EXPECT_EQ(storage::cache::CacheCount("Hit"), hits + 1);
  int heads = 0;
  for (const auto& r : reg.server->Requests()) heads += r.Method == "HEAD";
  EXPECT_EQ(heads, 1);
  // Another store has a cache of its own.
  ASSERT_TRUE(reg.Repo("cached")->Blobs(kCtx)->Stat(kCtx, digest).ok());
  heads = 0;
  for (const auto& r : reg.server->Requests()) heads += r.Method == "HEAD";
  EXPECT_EQ(heads, 2);
}

// A blob reader fetches lazily: Seek changes the position, and the next Read opens a request from
// there. The registry answers each with a redirect, so the Range header has to survive the hop to
// the blob host.
TEST(Repository, ReadSeekerRangesAndRedirects) {
  Registry reg(Options{.redirect_blobs = true});
  std::string data(1000, '\0');
  // A repeating alphabet makes the bytes depend on their position, so a read from a slightly wrong
  // offset shows up in the comparison.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
  std::string digest = reg.server->PutBlob("ranges", data);
  auto r = reg.Repo("ranges")->Blobs(kCtx)->Open(kCtx, digest);
  ASSERT_TRUE(r.ok());
  auto& rs = *r;
  EXPECT_TRUE(reg.server->Requests().empty()) << "Open sends nothing";

  // The second argument is the origin: 0 counts from the start and, further down, 2 from the end.
  auto pos = rs->Seek(100, 0);
  ASSERT_TRUE(pos.ok()) << pos.error().Message();
  char buf[10];
  auto n = rs->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  // A Read may return fewer bytes than were asked for, so the comparison covers just the *n bytes
  // it gave.
  EXPECT_EQ(std::string(buf, *n), data.substr(100, *n));

  // Ten back from the end of 1000 bytes is position 990.
  auto end = rs->Seek(-10, 2);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 990);
  std::string tail;
  // The end is signalled by ErrEOF as an error, so the loop needs no length. Any other error also
  // stops it but fails the check.
  for (;;) {
    auto k = rs->Read(buf, sizeof buf);
    if (!k.ok()) {
      EXPECT_EQ(k.error(), base::ErrEOF);
      break;
    }
    tail.append(buf, *k);
  }
  EXPECT_EQ(tail, data.substr(990));
  EXPECT_EQ(rs->Seek(-1, 0).error().Message(), "cannot seek to negative position");

  // Each position change cost one GET on the registry (redirected) and one on the blob host.
  std::vector<std::string> ranges;
  for (const auto& req : reg.server->Requests()) {
    if (req.Host == "blobs") ranges.push_back(req.Header.Get("Range"));
  }
  // The ranges are open-ended because the reader cannot know how much will be read. Nothing was
  // fetched from position 0, since the first Read came after the Seek to 100.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=100-", "bytes=990-"}));

  EXPECT_FALSE(rs->Close());
  // Closing is not repeatable: a second Close reports an error, and so does a Read after it.
  EXPECT_EQ(rs->Close().Message(), "httpLayer: closed");
  EXPECT_EQ(rs->Read(buf, 1).error().Message(), "httpLayer: closed");
}

TEST(Repository, ManifestsByTagAndDigest) {
  Registry reg;
  auto repo = reg.Repo("library/ubuntu");
  // The config blob goes in first, so that the manifest refers to content the repository really
  // holds. Its content "{}" explains the size 2 below.
  std::string config = reg.server->PutBlob("library/ubuntu", "{}");
  std::string body = OCIManifest(config, 2);
  auto parsed = UnmarshalManifest(std::string(manifest::ocischema::MediaTypeImageManifest), body);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();

  auto ms = repo->Manifests(kCtx);
  ASSERT_TRUE(ms.ok());
  auto put = (*ms)->Put(kCtx, *parsed->Manifest, {WithTag("latest")});
  ASSERT_TRUE(put.ok()) << put.error().Message();
  // The returned digest equals that of the original text, which shows that the manifest was sent
  // byte for byte and not written out anew.
  EXPECT_EQ(*put, FromBytes(body));
  EXPECT_EQ(reg.server->ManifestDigest("library/ubuntu", "latest"), *put);

  std::string digest;
  // The digest argument is empty because the tag selects the manifest; the option then stores the
  // digest the registry reported into `digest`.
  auto got = (*ms)->Get(kCtx, "", {WithTag("latest"), ReturnContentDigest(&digest)});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(digest, *put);
  EXPECT_EQ((*got)->Payload()->Bytes, body);
  auto accept = reg.server->Requests().back().Header.Values("Accept");
  // With no media types requested, the client offers four of them as separate Accept values.
  EXPECT_EQ(accept.size(), 4u);

  auto by_digest = (*ms)->Get(kCtx, *put);
  ASSERT_TRUE(by_digest.ok()) << by_digest.error().Message();
  EXPECT_EQ((*by_digest)->References().front().Digest, config);

  // The result is left unchecked on purpose: only the Accept header is of interest, and the
  // explicit list must replace the default four instead of adding to them.
  auto only = (*ms)->Get(kCtx, "", {WithTag("latest"), WithManifestMediaTypes({"application/x-only"})});
  EXPECT_EQ(reg.server->Requests().back().Header.Values("Accept"), std::vector<std::string>{"application/x-only"});

  // Resolving a tag gives a descriptor, with the digest and the size of the manifest's bytes.
  auto tag = repo->Tags(kCtx)->Get(kCtx, "latest");
  ASSERT_TRUE(tag.ok()) << tag.error().Message();
  EXPECT_EQ(tag->Digest, *put);
  EXPECT_EQ(tag->Size, static_cast<int64_t>(body.size()));

  // The outer star unwraps the result: absence is an answer of false, not an error.
  EXPECT_EQ(*(*ms)->Exists(kCtx, *put), true);
  EXPECT_EQ(*(*ms)->Exists(kCtx, FromBytes("no")), false);
  auto unknown = (*ms)->Get(kCtx, "", {WithTag("missing")});
  EXPECT_EQ(Entries(unknown.error()), std::vector<std::string>{"MANIFEST_UNKNOWN: manifest unknown"});
  // A tag may not begin with a dash.
  auto bad_tag = (*ms)->Get(kCtx, "", {WithTag("-bad")});
  EXPECT_EQ(bad_tag.error().Message(), "invalid tag format");

  // Untagged: the manifest goes to the digest of its bytes.
  std::string other = OCIManifest(config, 2) + " ";
  // The trailing space leaves the JSON the same but changes the bytes, so this manifest has a
  // digest of its own and can be deleted without touching the tagged one.
  auto other_parsed = UnmarshalManifest(std::string(manifest::ocischema::MediaTypeImageManifest), other);
  auto untagged = (*ms)->Put(kCtx, *other_parsed->Manifest);
  ASSERT_TRUE(untagged.ok()) << untagged.error().Message();
  EXPECT_EQ(reg.server->Requests().back().Target, "/v2/library/ubuntu/manifests/" + FromBytes(other));
  EXPECT_FALSE((*ms)->Delete(kCtx, *untagged));
  EXPECT_EQ(*(*ms)->Exists(kCtx, *untagged), false);

  // Makes the server answer 304 for this path. The client has no content to return then and
  // reports it with the shared ErrManifestUnchanged value.
  reg.server->Fail("/manifests/latest", 304, "", "");
  EXPECT_EQ((*ms)->Get(kCtx, "", {WithTag("latest")}).error(), ErrManifestUnchanged);
}

TEST(Repository, TagListingFollowsLinks) {
  Registry reg(Options{.tag_page_size = 2});
  for (std::string t : {"a", "b", "c", "d", "e"}) reg.server->PutManifest("paged", t, "application/x", t);
  auto all = reg.Repo("paged")->Tags(kCtx)->All(kCtx);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(*all, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Five tags at two a page come as 2, 2 and 1, so three requests fetch everything and no extra
  // one is sent after the last page.
  EXPECT_EQ(reg.server->Requests().size(), 3u);

  // An unknown repository is an error and must not look like an empty list.
  auto unknown = reg.Repo("nothing")->Tags(kCtx)->All(kCtx);
  EXPECT_EQ(Entries(unknown.error()), std::vector<std::string>{"NAME_UNKNOWN: repository name not known to registry"});
}

TEST(Repository, BasicCredentialsFromAModifier) {
  Registry reg(Options{.users = {{"ann", "s3cret"}}});
  // Without credentials the upload must fail; otherwise the success below would prove nothing
  // about the header.
  auto anonymous = reg.Repo("private")->Blobs(kCtx)->Put(kCtx, "application/octet-stream", "x");
  ASSERT_FALSE(anonymous.ok());
  EXPECT_EQ(Entries(anonymous.error()), std::vector<std::string>{"UNAUTHORIZED: authentication required"});

  httpclient::Header h;
  h.Set("Authorization", "Basic " + base::Base64Encode("ann:s3cret"));
  h.Set("User-Agent", "norvak-test");
  // The modifier adds the same headers to each request, so the credentials are sent up front and
  // no challenge has to be answered.
  auto repo = reg.Repo("private", {transport::NewHeaderRequestModifier(h)});
  auto put = repo->Blobs(kCtx)->Put(kCtx, "application/octet-stream", "x");
  ASSERT_TRUE(put.ok()) << put.error().Message();
}

// A request's own credentials stay with its host: a redirect to another host drops them, as
// a redirect within the host keeps them.
TEST(Client, RedirectToAnotherHostDropsCredentials) {
  Registry reg(Options{.redirect_blobs = true});
  std::string digest = reg.server->PutBlob("r", "payload");
  auto req = httpclient::NewRequestWithContext(kCtx, "GET", reg.server->URL() + "/v2/r/blobs/" + digest);
  ASSERT_TRUE(req.ok());
  for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) (*req)->Header.Set(h, "secret");
  (*req)->Header.Set("Accept", "application/octet-stream");
  // A plain client without the repository's redirect policy, so what is tested is how the HTTP
  // client itself treats headers on a redirect.
  httpclient::Client c;
  auto resp = c.Do(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(*httpclient::ReadAll(*(*resp)->Body), "payload");
  auto requests = reg.server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first host did receive the credentials, so their absence from the second request comes
  // from the redirect.
  EXPECT_EQ(requests[0].Header.Get("Authorization"), "secret");
  EXPECT_EQ(requests[1].Host, "blobs");
  for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
    EXPECT_FALSE(requests[1].Header.Has(h)) << h;
  }
  // Ordinary headers are carried over; only those that hold credentials are dropped.
  EXPECT_EQ(requests[1].Header.Get("Accept"), "application/octet-stream");
}

TEST(CheckHTTPRedirect, KeepsAcceptAndRangeAndStopsAtTen) {
  httpclient::RequestPtr first = std::make_shared<httpclient::Request>();
  first->Header.Add("Accept", "a");
  first->Header.Add("Accept", "b");
  first->Header.Set("Range", "bytes=5-");
  first->Header.Set("X-Other", "o");
  httpclient::Request next;
  // The next request already has one of the two Accept values. The policy must fill in the missing
  // one without doubling the other, so the result is a, b.
  next.Header.Add("Accept", "a");
  std::vector<httpclient::RequestPtr> via{first};
  EXPECT_FALSE(CheckHTTPRedirect(next, via));
  EXPECT_EQ(next.Header.Values("Accept"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(next.Header.Get("Range"), "bytes=5-");
  // Only Accept and Range are copied by this policy; other headers of the first request are left
  // out.
  EXPECT_FALSE(next.Header.Has("X-Other"));
  // `via` holds the requests already made. With nine of them the next is the tenth and is still
  // allowed; with ten it is refused.
  via.resize(9, first);
  EXPECT_FALSE(CheckHTTPRedirect(next, via));
  via.push_back(first);
  EXPECT_EQ(CheckHTTPRedirect(next, via).Message(), "stopped after 10 redirects");
}

}  // namespace
}  // namespace norvak::registry::client
