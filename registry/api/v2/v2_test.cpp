/*
 * Checks the URLs the builder makes, the table that documents the API, and the error codes
 * declared beside them. The URL tests start from a root given as a string, so parsing the root,
 * choosing the route, checking the variables and filling in the template are exercised together.
 * The descriptor tests walk the route table, condense a request to one line of text for comparison
 * with a literal, and hold its path parameters against the variables of the default router. No
 * test changes shared state, so they can run in any order.
 */
#include "registry/api/v2/v2.h"

#include <gtest/gtest.h>

namespace norvak::registry::api::v2 {
namespace {

// Fills the fields directly, with no parsing in between, so a test can hand the builder a path,
// tag or digest that breaks the patterns. An empty tag or digest stands for an absent one.
Named Name(std::string path, std::string tag = "", std::string digest = "") {
  Named n;
  n.Path = std::move(path);
  n.Tag = std::move(tag);
  n.Digest = std::move(digest);
  return n;
}

// An algorithm name and 64 hex digits, the full length of a SHA-256 value, so the digest pattern
// accepts it.
const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(URLBuilder, Routes) {
  auto abs = *NewURLBuilderFromString("https://reg.example", false);
  EXPECT_EQ(*abs.BuildBaseURL(), "https://reg.example/v2/");
  EXPECT_EQ(*abs.BuildTagsURL(Name("library/ubuntu")), "https://reg.example/v2/library/ubuntu/tags/list");
  // With both a tag and a digest the tag goes into the path; the digest is used only when the tag
  // is empty, and with neither the build fails.
  EXPECT_EQ(*abs.BuildManifestURL(Name("a", "1.0", kDigest)), "https://reg.example/v2/a/manifests/1.0");
  EXPECT_EQ(*abs.BuildManifestURL(Name("a", "", kDigest)), "https://reg.example/v2/a/manifests/" + kDigest);
  EXPECT_EQ(abs.BuildManifestURL(Name("a")).error().Message(), "reference must have a tag or digest");
  // The query comes out sorted by key, "from" before "mount", and its values are percent-encoded:
  // "/" turns into %2F and ":" into %3A.
  EXPECT_EQ(*abs.BuildBlobUploadURL(Name("a"), {{{"mount", {kDigest}}, {"from", {"b/c"}}}}),
            "https://reg.example/v2/a/blobs/uploads/?from=b%2Fc&mount=sha256%3A" + std::string(64, 'a'));
  EXPECT_EQ(*abs.BuildBlobUploadChunkURL(Name("a"), "u-1"), "https://reg.example/v2/a/blobs/uploads/u-1");
  EXPECT_EQ(*abs.BuildCatalogURL(), "https://reg.example/v2/_catalog");

  // The trailing slash of the root decides what is kept, as in resolving a relative reference:
  // "/mirror/" stays as a prefix, while the last segment of "/mirror" is replaced by "v2/".
  auto prefixed = *NewURLBuilderFromString("https://reg.example/mirror/", false);
  EXPECT_EQ(*prefixed.BuildBaseURL(), "https://reg.example/mirror/v2/");
  auto replaced = *NewURLBuilderFromString("https://reg.example/mirror", false);
  EXPECT_EQ(*replaced.BuildBaseURL(), "https://reg.example/v2/");

  // A relative builder leaves out scheme and host, so the result starts at the path's leading
  // slash.
  auto rel = *NewURLBuilderFromString("https://reg.example", true);
  EXPECT_EQ(*rel.BuildManifestURL(Name("library/ubuntu", "latest")), "/v2/library/ubuntu/manifests/latest");
}

// Each variable must match its pattern as a whole: no alternative of the reference pattern
// may let a value carry more path.
TEST(URLBuilder, VariablesAreCheckedWhole) {
  auto b = *NewURLBuilderFromString("https://reg.example", true);
  // Uppercase fails in "library/Ubuntu" but passes in "Library/ubuntu", because a first component
  // may be read as a host name, where capitals are allowed. The bad tags and digests hold a piece
  // that would match alone, such as "latest" at the start or the full digest at the end, so a
  // search that wasn't anchored would let them through.
  struct Case {
    Named ref;
    bool ok;
  } cases[] = {
      {Name("library/Ubuntu", "latest"), false},
      {Name("Library/ubuntu", "latest"), true},
      {Name("a", "latest/../../other"), false},
      {Name("a", "", "sha256:abc/../../x"), false},
      {Name("a", "v1/manifests/x"), false},
      {Name("a", "", "../../" + kDigest), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref.Path + " " + c.ref.Tag + c.ref.Digest);
    auto u = b.BuildManifestURL(c.ref);
    EXPECT_EQ(u.ok(), c.ok) << (u.ok() ? *u : u.error().Message());
  }
  // The slash is outside the pattern's character class. The message quotes the anchored
  // expression, whose (?:...) group makes ^ and $ bind to the whole pattern and not just to its
  // first and last alternatives.
  auto upload = b.BuildBlobUploadChunkURL(Name("a"), "x/y");
  ASSERT_FALSE(upload.ok());
  EXPECT_EQ(upload.error().Message(), R"(variable "x/y" doesn't match, expected "^(?:[a-zA-Z0-9-_.=]+)$")");
}

// One line per request: its successes, then its failures as status, name and codes; the four
// failures every repository request shares are checked once, apart.
std::string Summary(const RequestDescriptor& r, bool repository) {
  std::string out = r.Name + ":";
  for (const auto& s : r.Successes) out += " " + std::to_string(s.StatusCode);
  out += " |";
  // The shared failures stand at the end of the list, so the request's own are those before the
  // final four: manifest PUT has seven and keeps the first three.
  size_t own = r.Failures.size() - (repository ? 4 : 0);
  for (size_t i = 0; i < own; i++) {
    const auto& f = r.Failures[i];
    out += " " + std::to_string(f.StatusCode);
    // Name and codes appear only when present, so a bare "416;" is a failure that has neither.
    if (!f.Name.empty()) out += " " + f.Name;
    std::string codes;
    for (const auto& c : f.ErrorCodes) codes += (codes.empty() ? "" : ",") + c.String();
    if (!codes.empty()) out += " (" + codes + ")";
    out += ";";
  }
  return out;
}

TEST(RouteDescriptors, RequestsDocumentTheirAnswers) {
  // An expected line holds the request's name, a colon, the success statuses, a bar and the
  // failures. A line starting with the colon belongs to an unnamed request. The order of the codes
  // counts: NAME_INVALID,DIGEST_INVALID and DIGEST_INVALID,NAME_INVALID are different texts.
  struct Case {
    const char* route;
    const char* method;
    std::vector<std::string> requests;
  } cases[] = {
      {"base", "GET", {": 200 | 404; 401 Authentication Required (UNAUTHORIZED); 429 Too Many Requests (TOOMANYREQUESTS);"}},
      {"tags", "GET", {"Tags: 200 |", "Tags Paginated: 200 | 400 Invalid pagination number (PAGINATION_NUMBER_INVALID);"}},
      {"manifest", "GET", {": 200 | 400 (NAME_INVALID,TAG_INVALID);"}},
      {"manifest", "PUT",
       {": 201 | 400 Invalid Manifest (NAME_INVALID,TAG_INVALID,MANIFEST_INVALID,MANIFEST_UNVERIFIED,BLOB_UNKNOWN); "
        "400 Missing Layer(s) (BLOB_UNKNOWN); 405 Not allowed (UNSUPPORTED);"}},
      {"manifest", "DELETE",
       {": 202 | 400 Invalid Name or Reference (NAME_INVALID,TAG_INVALID); 404 Unknown Manifest "
        "(NAME_UNKNOWN,MANIFEST_UNKNOWN); 405 Not allowed (UNSUPPORTED);"}},
      {"blob", "GET",
       {"Fetch Blob: 200 307 | 400 (NAME_INVALID,DIGEST_INVALID); 404 (NAME_UNKNOWN,BLOB_UNKNOWN);",
        "Fetch Blob Part: 206 | 400 (NAME_INVALID,DIGEST_INVALID); 404 (NAME_UNKNOWN,BLOB_UNKNOWN); 416;"}},
      {"blob", "DELETE",
       {": 202 | 400 Invalid Name or Digest (DIGEST_INVALID,NAME_INVALID); 404 (NAME_UNKNOWN,BLOB_UNKNOWN); 405 Not "
        "allowed (UNSUPPORTED);"}},
      {"blob-upload", "POST",
       {"Initiate Monolithic Blob Upload: 201 | 400 Invalid Name or Digest (DIGEST_INVALID,NAME_INVALID); 405 Not "
        "allowed (UNSUPPORTED);",
        "Initiate Resumable Blob Upload: 202 | 400 Invalid Name or Digest (DIGEST_INVALID,NAME_INVALID);",
        "Mount Blob: 201 | 400 Invalid Name or Digest (DIGEST_INVALID,NAME_INVALID); 405 Not allowed (UNSUPPORTED);"}},
      {"blob-upload-chunk", "GET", {": 204 | 400 (DIGEST_INVALID,NAME_INVALID,BLOB_UPLOAD_INVALID); 404 (BLOB_UPLOAD_UNKNOWN);"}},
      {"blob-upload-chunk", "PATCH",
       {"Stream upload: 204 | 400 (DIGEST_INVALID,NAME_INVALID,BLOB_UPLOAD_INVALID); 404 (BLOB_UPLOAD_UNKNOWN);",
        "Chunked upload: 204 | 400 (DIGEST_INVALID,NAME_INVALID,BLOB_UPLOAD_INVALID); 404 (BLOB_UPLOAD_UNKNOWN); 416;"}},
      {"blob-upload-chunk", "PUT",
       {": 204 | 400 (DIGEST_INVALID,NAME_INVALID,BLOB_UPLOAD_INVALID,UNSUPPORTED); 404 (BLOB_UPLOAD_UNKNOWN);"}},
      {"blob-upload-chunk", "DELETE", {": 204 | 400 (NAME_INVALID,BLOB_UPLOAD_INVALID); 404 (BLOB_UPLOAD_UNKNOWN);"}},
      {"catalog", "GET",
       {"Catalog Fetch: 200 |", "Catalog Fetch Paginated: 200 | 400 Invalid pagination number (PAGINATION_NUMBER_INVALID);"}},
  };
  // Comparing totals catches a method that was added to the route table without a row here; the
  // loop below can only notice the reverse, a row whose method is not in the table.
  size_t methods = 0;
  for (const auto& d : RouteDescriptors()) methods += d.Methods.size();
  EXPECT_EQ(methods, std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.method);
    const RouteDescriptor* route = nullptr;
    for (const auto& d : RouteDescriptors()) {
      // The pointer outlives the loop because the table is returned by reference, so it points
      // into the table itself and not into a copy.
      if (d.Name == c.route) route = &d;
    }
    ASSERT_NE(route, nullptr);
    const MethodDescriptor* method = nullptr;
    for (const auto& m : route->Methods) {
      if (m.Method == c.method) method = &m;
    }
    ASSERT_NE(method, nullptr);
    // The base and catalog routes name no repository, so nothing is cut from their failures and
    // their rows must spell out even the 401 and 429 answers.
    const bool repository = route->Name != "base" && route->Name != "catalog";
    std::vector<std::string> got;
    for (const auto& r : method->Requests) {
      got.push_back(Summary(r, repository));
      if (repository) {
        ASSERT_GE(r.Failures.size(), 4u);
        std::string shared;
        // Joined in list order, so the order of the four is fixed along with their content. The
        // at(0) throws if one of them has no code, where plain indexing would read past the end.
        for (size_t i = r.Failures.size() - 4; i < r.Failures.size(); i++) {
          shared += std::to_string(r.Failures[i].StatusCode) + " " + r.Failures[i].Name + " " +
                    r.Failures[i].ErrorCodes.at(0).String() + ";";
        }
        EXPECT_EQ(shared,
                  "401 Authentication Required UNAUTHORIZED;404 No Such Repository Error NAME_UNKNOWN;"
                  "403 Access Denied DENIED;429 Too Many Requests TOOMANYREQUESTS;");
      }
      // An answer that carries an error code says so in the error form.
      for (const auto& f : r.Failures) {
        // Failures without codes, such as the 416 answers, are exempt from the body check.
        if (!f.ErrorCodes.empty()) {
          EXPECT_EQ(f.Body.ContentType, "application/json; charset=utf-8");
        }
      }
    }
    // Compares whole lists, so a missing, extra or reordered request fails too.
    EXPECT_EQ(got, c.requests);
  }
}

// The path parameters of a request are the variables of its route's template, and their
// patterns accept what the URL builder accepts.
TEST(RouteDescriptors, PathParametersFollowTheTemplate) {
  for (const auto& d : RouteDescriptors()) {
    // Looked up by the descriptor's name, so a route that is documented but unknown to the router
    // fails here.
    const Router::Route* route = DefaultRouter().Get(d.Name);
    ASSERT_NE(route, nullptr) << d.Name;
    for (const auto& m : d.Methods) {
      for (const auto& r : m.Requests) {
        std::vector<std::string> names;
        for (const auto& p : r.PathParameters) {
          names.push_back(p.Name);
          EXPECT_TRUE(p.Required) << d.Name << " " << p.Name;
          ASSERT_TRUE(p.Regexp.has_value()) << d.Name << " " << p.Name;
        }
        // Order matters as well: parameters are listed as the template meets its variables, and a
        // route without variables must document none.
        EXPECT_EQ(names, route->Vars) << d.Name << " " << m.Method << " " << r.Name;
      }
    }
  }
  // The indexes rely on the table's order: 3 is the blob route, and its first request takes the
  // name first and the digest second. Moving a route, method or request means changing these
  // numbers.
  const auto& blob = RouteDescriptors()[3].Methods[0].Requests[0];
  EXPECT_TRUE(blob.PathParameters[1].Regexp->MatchString(kDigest));
  EXPECT_TRUE(blob.PathParameters[0].Regexp->MatchString("reg.example:5000/library/ubuntu"));
  // Writes a query parameter as its name plus "!" if required or "?" if optional.
  auto query = [](const RequestDescriptor& r) {
    std::vector<std::string> out;
    for (const auto& q : r.QueryParameters) out.push_back(q.Name + (q.Required ? "!" : "?"));
    return out;
  };
  EXPECT_EQ(query(RouteDescriptors()[1].Methods[0].Requests[1]), (std::vector<std::string>{"n?", "last?"}));
  // A mount needs both of its parameters, while the page parameters above may be left out.
  EXPECT_EQ(query(RouteDescriptors()[4].Methods[0].Requests[2]), (std::vector<std::string>{"mount!", "from!"}));
}

TEST(ErrorCodes, RegistryGroupFollowsTheGeneralOne) {
  auto codes = errcode::GetGroupCodes("registry.api.v2");
  // The numbers from 1006 to 1018 are exactly 13, so adding a code to the group changes this count
  // and can move the last number.
  ASSERT_EQ(codes.size(), 13u);
  EXPECT_EQ(codes.front().Code, 1006);
  EXPECT_EQ(codes.front().Value, "DIGEST_INVALID");
  EXPECT_EQ(codes.back().Code, 1018);
  EXPECT_EQ(ErrorCodeManifestBlobUnknown.Error(), "manifest blob unknown");
  // The code's own text is its value in lower case with spaces, NAME_UNKNOWN giving "name
  // unknown"; an error made from it puts a colon and the message after that.
  EXPECT_EQ(ErrorCodeNameUnknown.WithMessage(ErrorCodeNameUnknown.Message()).Message(),
            "name unknown: repository name not known to registry");
}

}  // namespace
}  // namespace norvak::registry::api::v2
