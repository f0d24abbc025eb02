/*
 * Checks what the backend API client does around a call without sending one: choosing header
 * types, encoding and decoding bodies, resolving server URLs and building requests. The body and
 * URL tests call the helpers directly, while the PrepareTest cases pass a context through
 * prepareRequest and look at the finished request's URL, headers and body. Most failing inputs are
 * checked by their message, in full or in part, so a change of wording in the client shows up
 * here. The last test covers the JSON form of the records alone.
 */
#include "worktable/client/norvakbackend/client.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/strings.h"
#include "platform/env_testing.h"

namespace norvak::worktable::client::norvakbackend {
namespace {

// JSON is matched without regard to case and comes back in lower case, not in the caller's
// spelling. Without JSON the two differ: a body has one content type, so the first wins, while
// Accept may list them all, joined by commas.
TEST(HeadersTest, JSONIsPreferredElseTheFirstOrAll) {
  EXPECT_EQ(selectHeaderContentType({}), "");
  EXPECT_EQ(selectHeaderContentType({"text/plain", "Application/JSON"}), "application/json");
  EXPECT_EQ(selectHeaderContentType({"text/plain", "text/csv"}), "text/plain");
  EXPECT_EQ(selectHeaderAccept({}), "");
  EXPECT_EQ(selectHeaderAccept({"text/plain", "application/json"}), "application/json");
  EXPECT_EQ(selectHeaderAccept({"text/plain", "text/csv"}), "text/plain,text/csv");
}

// The kind of the body decides the detected type: a map is JSON, text is plain text, and bytes are
// judged by their content, here the leading "%PDF-".
TEST(BodyTest, TheContentTypeChoosesTheEncoding) {
  PostBody value = PostBody::OfValue(std::map<std::string, std::string>{{"a", "<x>"}});
  EXPECT_EQ(detectContentType(value), "application/json; charset=utf-8");
  EXPECT_EQ(detectContentType({PostBody::Kind::Text, "hi", {}}), "text/plain; charset=utf-8");
  EXPECT_EQ(detectContentType({PostBody::Kind::Bytes, "%PDF-1.4", {}}), "application/pdf");
  EXPECT_EQ(*setBody(value, "application/vnd.x+json"), "{\"a\":\"\\u003cx\\u003e\"}\n");
  // Text is taken as already encoded: it is not quoted again, even under a JSON content type.
  EXPECT_EQ(*setBody({PostBody::Kind::Text, "raw", {}}, "application/json"), "raw");
  // A map has no CSV form, and an empty text fails in the same way as an unsupported type, so an
  // empty result never passes for a body.
  EXPECT_EQ(setBody(value, "text/csv").error().Message(), "Invalid body type text/csv\n");
  EXPECT_EQ(setBody({PostBody::Kind::Text, "", {}}, "text/plain").error().Message(), "Invalid body type text/plain\n");
}

// XML answers fill a state's fields by their names, each with the text directly inside it;
// what does not decode leaves the target as it was. A map has no XML form either way.
TEST(BodyTest, XMLAnswersFillTheStatesFieldsByName) {
  APIClient client(NewConfiguration());
  BackendStateResponse state;
  // The media type is matched despite its capitals and its charset parameter. The document mixes
  // what must be skipped (declaration, comment, attribute, unknown and nested elements) with the
  // fields themselves.
  ASSERT_FALSE(client.decode(state,
                             "<?xml version=\"1.0\"?>\n<!-- the backend -->\n<BackendStateResponse kind='x'>"
                             "<Norvak>running</Norvak><IsPaused> true </IsPaused><Mode>&lt;m&amp;&#x41;&#66;</Mode>"
                             "<PauseText><![CDATA[a<b]]> c<i>nested</i></PauseText><Unknown><x>y</x></Unknown>"
                             "<PauseError/><mode>other case</mode><State>ready</State></BackendStateResponse>",
                             "Text/XML; charset=utf-8"));
  EXPECT_EQ(state.Norvak.value, "running");
  EXPECT_TRUE(state.IsPaused);
  // The entities give <, &, 0x41 = 65 = A and 66 = B. The later "mode" element differs in case and
  // so must not overwrite this.
  EXPECT_EQ(state.Mode, "<m&AB");
  // The CDATA text keeps its raw <, the text after it is appended, and the nested element's text
  // is left out.
  EXPECT_EQ(state.PauseText, "a<b c");
  EXPECT_EQ(state.PauseError, "");
  EXPECT_EQ(state.State.value, "ready");

  struct {
    std::string body;
    std::string error;  // a part of it
  } refused[] = {
      {"<s><Norvak>paused</Norvak></s>", "paused is not a valid Status"},
      {"<s><IsPaused>yes</IsPaused></s>", "invalid syntax"},
      {"<s><Mode>x</s>", "XML syntax error"},
      {"<s><Mode>&bogus;</Mode></s>", "invalid character entity &bogus;"},
      {"<s><Mode>x</Mode>", "unexpected end of input"},
      {"not xml", "expected an element"},
  };
  // Each case decodes over a copy of the good state. The case that ends after </Mode> has read a
  // whole Mode of "x" before it fails, so it proves that fields are held back until the document
  // is complete.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body);
    BackendStateResponse kept = state;
    base::Error err = client.decode(kept, r.body, "application/xml");
    EXPECT_TRUE(base::Contains(err.Message(), r.error)) << err.Message();
    EXPECT_EQ(kept.Mode, state.Mode);
  }
  std::map<std::string, base::json::Any> settings;
  EXPECT_TRUE(base::Contains(client.decode(settings, "<s><a>1</a></s>", "application/xml").Message(), "unsupported"));
  // Nor has a usage event, whose properties are a map; bytes pass unchanged.
  AnalyticsTrackRequest event;
  event.Event = "eventDevEnvironments";
  auto xml = setBody(PostBody::OfValue(event), "application/xml");
  ASSERT_FALSE(xml.ok());
  EXPECT_TRUE(base::Contains(xml.error().Message(), "unsupported")) << xml.error().Message();
  EXPECT_EQ(*setBody({PostBody::Kind::Text, "<a/>", {}}, "application/xml"), "<a/>");
}

TEST(ServerTest, TheIndexAndVariablesComeFromTheContext) {
  Configuration cfg;
  // The host takes any value, and the port only 80 or 8080. The second entry gives the index cases
  // something to select.
  cfg.Servers = {{"http://{host}:{port}/v", "", {{"host", {"", "default", {}}}, {"port", {"", "80", {"80", "8080"}}}}},
                 {"http://second", "", {}}};
  cfg.OperationServers["Op.Own"] = {{"http://own", "", {}}};
  auto bg = base::Context::Background();
  EXPECT_EQ(*cfg.ServerURLWithContext(nullptr, "Op"), "http://default:80/v");
  EXPECT_EQ(*cfg.ServerURLWithContext(&bg, "Op.Own"), "http://own");
  using vars = std::map<std::string, std::string>;
  // Each case sets one context key, and want is compared whole with whichever of URL or error
  // comes back. With two servers, index 2 is one too far, so the message names 1 as the last
  // index. A value of the wrong type is an error, not a reason to use the default.
  struct {
    base::Context ctx;
    std::string want;  // the URL or the error
  } cases[] = {
      {base::WithValue(bg, &ContextServerIndex, 1), "http://second"},
      {base::WithValue(bg, &ContextServerIndex, 2), "Index 2 out of range 1"},
      {base::WithValue(bg, &ContextOperationServerIndices, std::map<std::string, int>{{"Op", 1}}), "http://second"},
      {base::WithValue(bg, &ContextServerIndex, std::string("1")), "Invalid type string should be int"},
      {base::WithValue(bg, &ContextOperationServerIndices, 1), "Invalid type int should be map[string]int"},
      {base::WithValue(bg, &ContextServerVariables, vars{{"host", "h"}, {"port", "8080"}}), "http://h:8080/v"},
      {base::WithValue(bg, &ContextServerVariables, vars{{"port", "22"}}),
       "The variable port in the server URL has invalid value 22. Must be [80 8080]"},
      {base::WithValue(bg, &ContextOperationServerVariables, std::map<std::string, vars>{{"Op", {{"host", "o"}}}}),
       "http://o:80/v"},
      {base::WithValue(bg, &ContextServerVariables, 3),
       "ctx value of ContextServerVariables has invalid type int should be map[string]string"},
      {base::WithValue(bg, &ContextOperationServerVariables, vars{}),
       "ctx value of ContextOperationServerVariables has invalid type map[string]string should be "
       "map[string]map[string]string"},
  };
  for (const auto& c : cases) {
    auto got = cfg.ServerURLWithContext(&c.ctx, "Op");
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
}

// Gives every case a client whose configuration sets Host and Scheme, so a request URL may be a
// bare path such as "/p". config() is static because it runs in the initializer list, before
// client_ exists.
class PrepareTest : public ::testing::Test {
 protected:
  PrepareTest() : client_(config()) {}
  static std::shared_ptr<Configuration> config() {
    auto cfg = NewConfiguration();
    cfg->Host = "localhost";
    cfg->Scheme = "http";
    cfg->AddDefaultHeader("X-Default", "d");
    return cfg;
  }
  APIClient client_;
};

// The context holds both basic and bearer credentials, and both are sent, basic first. The
// configured host replaces "elsewhere:1" together with its port. The URL's own z=1 is merged with
// the given parameters and sorted by key, while the values of b keep their order.
TEST_F(PrepareTest, TheRequestCarriesTheQueryHeadersAndAuthenticationInOrder) {
  auto ctx = base::WithValue(base::Context::Background(), &ContextBasicAuth, BasicAuth{"me", "pw"});
  ctx = base::WithValue(ctx, &ContextAccessToken, std::string("tok"));
  auto req = client_.prepareRequest(ctx, "https://elsewhere:1/p?z=1", "GET", std::nullopt, {{"Accept", "x/y"}},
                                    {{"b", {"2", "3"}}, {"a", {"1"}}}, {}, {});
  ASSERT_TRUE(req.ok()) << req.error().Message();
  EXPECT_EQ((*req)->URL.String(), "http://localhost/p?a=1&b=2&b=3&z=1");
  EXPECT_EQ((*req)->Header.Get("Accept"), "x/y");
  EXPECT_EQ((*req)->Header.Get("User-Agent"), "Norvak Desktop API");
  EXPECT_EQ((*req)->Header.Values("Authorization"),
            (std::vector<std::string>{"Basic " + base::Base64Encode("me:pw"), "Bearer tok"}));
  EXPECT_EQ((*req)->Header.Get("X-Default"), "d");
  EXPECT_EQ((*req)->Body, nullptr);

  // An empty type and "bearer" become "Bearer", and "basic" becomes "Basic"; other types are
  // written as given.
  struct {
    std::string type;
    std::string want;
  } tokens[] = {{"bearer", "Bearer t"}, {"", "Bearer t"}, {"MAC", "MAC t"}, {"basic", "Basic t"}, {"Custom", "Custom t"}};
  for (const auto& t : tokens) {
    // The variable is declared as TokenSource because the context holds its values by exact type:
    // a bare lambda would be stored as its own closure type.
    TokenSource source = [t] { return base::Result<Token>(Token{t.type, "t"}); };
    auto r = client_.prepareRequest(base::WithValue(base::Context::Background(), &ContextOAuth2, source), "/p", "GET",
                                    std::nullopt, {}, {}, {}, {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->Header.Get("Authorization"), t.want);
  }
}

// A form name starting with "@" means its value is a path: the part is named "upload" and carries
// the file's content. File names are cut to their last element, so "dir/g.bin" is sent as "g.bin".
TEST_F(PrepareTest, FormsAreBuiltUnlessABodyIsGiven) {
  platform::testing::TempDir dir;
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // request reads it.
  std::ofstream(dir.Join("f.txt")) << "file bytes";
  auto bg = base::Context::Background();
  auto multipart = client_.prepareRequest(bg, "/u", "POST", std::nullopt, {{"Content-Type", "multipart/form-data"}},
                                          {}, {{"@upload", {dir.Join("f.txt")}}, {"name", {"v"}}},
                                          {{{'x', 'y'}, "dir/g.bin", "extra"}});
  ASSERT_TRUE(multipart.ok()) << multipart.error().Message();
  std::string type = (*multipart)->Header.Get("Content-Type");
  ASSERT_TRUE(base::HasPrefix(type, "multipart/form-data; boundary=")) << type;
  // The boundary is not known beforehand, so it is taken from the header and the body is then
  // compared byte for byte.
  std::string boundary = type.substr(type.find('=') + 1);
  auto body = httpclient::ReadAll(*(*multipart)->Body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"f.txt\"\r\n"
                   "Content-Type: application/octet-stream\r\n\r\nfile bytes\r\n--" + boundary +
                   "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nv\r\n--" + boundary +
                   "\r\nContent-Disposition: form-data; name=\"extra\"; filename=\"g.bin\"\r\n"
                   "Content-Type: application/octet-stream\r\n\r\nxy\r\n--" + boundary + "--\r\n");
  EXPECT_EQ((*multipart)->Header.Get("Content-Length"), std::to_string(body->size()));

  auto encoded = client_.prepareRequest(bg, "/u", "POST", std::nullopt,
                                        {{"Content-Type", "application/x-www-form-urlencoded"}}, {},
                                        {{"b", {"x y"}}, {"a", {"1"}}}, {});
  ASSERT_TRUE(encoded.ok());
  // URL-encoded fields are sorted by key, and a space becomes "+".
  EXPECT_EQ(*httpclient::ReadAll(*(*encoded)->Body), "a=1&b=x+y");

  // A given body and form fields would both claim the request's body, so having both is refused
  // with a message for each form type.
  PostBody text{PostBody::Kind::Text, "t", {}};
  EXPECT_EQ(client_.prepareRequest(bg, "/u", "POST", text, {{"Content-Type", "multipart/form-data"}}, {}, {{"a", {"1"}}}, {})
                .error()
                .Message(),
            "Cannot specify postBody and multipart form at the same time.");
  EXPECT_EQ(client_
                .prepareRequest(bg, "/u", "POST", text, {{"Content-Type", "application/x-www-form-urlencoded"}}, {},
                                {{"a", {"1"}}}, {})
                .error()
                .Message(),
            "Cannot specify postBody and x-www-form-urlencoded form at the same time.");
}

// An Error tests true when it holds a failure, so EXPECT_FALSE here means that decoding worked.
// The number 3 fails because it is not a JSON string, before the allowed values matter.
TEST(ModelsTest, StatusAcceptsOnlyItsNineValuesAndTrackWritesSortedKeys) {
  Status s;
  EXPECT_FALSE(s.UnmarshalJSON("\"failed to start\""));
  EXPECT_EQ(s.value, "failed to start");
  EXPECT_EQ(s.UnmarshalJSON("\"paused\"").Message(), "paused is not a valid Status");
  EXPECT_TRUE(s.UnmarshalJSON("3"));
  EXPECT_EQ(Status::AllowedValues().size(), 9u);
  AnalyticsTrackRequest r;
  r.SetEvent("e");
  EXPECT_FALSE(r.HasBody());
  EXPECT_EQ(r.GetBodyOk(), nullptr);
  EXPECT_TRUE(r.GetBody().empty());
  EXPECT_EQ(*r.MarshalJSON(), R"({"event":"e"})");
  // The keys are given as z, a and must come out as a, z.
  r.SetBody({{"z", 1}, {"a", "b"}});
  EXPECT_EQ(*r.MarshalJSON(), R"({"body":{"a":"b","z":1},"event":"e"})");
  // An untouched state writes all its fields in declaration order, with the unset statuses as "".
  BackendStateResponse state;
  EXPECT_EQ(*base::json::Marshal(state),
            R"({"norvak":"","isPaused":false,"mode":"","pauseError":"","pauseText":"","state":""})");
}

}  // namespace
}  // namespace norvak::worktable::client::norvakbackend
