/*
 * Checks the container filter, the container list rewriter and the events rewriter by feeding them
 * hand-written JSON and comparing the text that comes out. ListRequest builds the request, whose
 * User-Agent decides how a client is treated, and Rewrite pushes one list body through a rewriter
 * and reads the answer whole. Events go through ProcessStream into a StringWriter instead, because
 * they are written out line by line. FixedLister supplies the published ports and counts how often
 * it is asked.
 */
#include "common/pkg/proxy/listing.h"

#include <gtest/gtest.h>

#include "base/url.h"

#include <atomic>
#include <string>
#include <vector>

namespace norvak::proxy {
namespace {

using jsonedit::Value;

// Keeps the written body bytes in out for comparison. The status code is dropped and Hijack
// answers with an error, so a test sees plain output only.
class StringWriter : public ResponseWriter {
 public:
  httpclient::Header& header() override { return h_; }
  void WriteHeader(int) override {}
  base::Error Write(const char* d, size_t n) override {
    out.append(d, n);
    return {};
  }
  base::Error Flush() override { return {}; }
  base::Result<Hijacked> Hijack() override { return base::Error::New("no"); }
  void Abort() override {}
  std::string out;

 private:
  httpclient::Header h_;
};

// Answers each call with the same forwards and counts the calls, which lets a test tell a single
// look at the ports from repeated looks.
class FixedLister : public ExposedPortLister {
 public:
  base::Result<std::vector<backend::ports::PortForward>> ListExposed(const base::Context&) override {
    calls++;
    return forwards;
  }
  std::vector<backend::ports::PortForward> forwards;
  std::atomic<int> calls{0};
};

Request ListRequest(std::string ua, std::string filters = "") {
  Request r;
  r.Method = "GET";
  r.Path = "/containers/json";
  // The filters text is JSON, whose quotes and braces must be escaped to travel in a query;
  // without filters the query stays empty.
  if (!filters.empty()) r.RawQuery = "filters=" + base::QueryEscape(filters);
  if (!ua.empty()) r.Header.Set("User-Agent", ua);
  return r;
}

std::string Rewrite(ResponseRewriter& rw, const Request& r, const std::string& body, int status = 200) {
  EngineResponse resp;
  resp.StatusCode = status;
  auto out = rw.ResponseRewrite(r, resp, httpclient::StringBody(body));
  auto bytes = httpclient::ReadAll(**out);
  return *bytes;
}

TEST(ContainerFilter, HidesTheProductsOwnContainers) {
  struct Case {
    std::string name;
    std::string summary;
    std::string filters;
    bool show_kube, show_ext;
    bool shown;
  };
  const std::string kube = R"({"State":"running","Labels":{"io.kubernetes.pod.namespace":"kube-system"}})";
  const std::string ext = R"({"State":"running","Labels":{"com.norvak.desktop.extension":"x"}})";
  // The exited pod stays hidden with both settings on, so its case does not hang on them. A label
  // filter in map form counts even with the value false, but the same label given as a list does
  // not bring the kube container back.
  std::vector<Case> cases = {
      {"plain", R"({"State":"running","Labels":{"a":"b"}})", "", false, false, true},
      {"exited pod", R"({"State":"exited","Labels":{"io.kubernetes.pod.name":"p"}})", "", true, true, false},
      {"kube hidden", kube, "", false, false, false},
      {"kube by setting", kube, "", true, false, true},
      {"kube by filter", kube, R"({"label":{"io.kubernetes.pod.namespace=kube-system":false}})", false, false, true},
      {"kube filter as a list", kube, R"({"label":["io.kubernetes.pod.namespace=kube-system"]})", false, false,
       false},
      {"sandbox", R"({"Labels":{"io.kubernetes.norvak.type":"podsandbox"}})", "", false, false, false},
      {"extension hidden", ext, "", false, false, false},
      {"extension by setting", ext, "", false, true, true},
      {"extension by compose filter", ext, R"({"label":{"com.norvak.compose.project=x":true}})", false, false, true},
      {"service", R"({"Labels":{"com.norvak.desktop.service":"1"}})", "", true, true, false},
      {"service asked for", R"({"Labels":{"com.norvak.desktop.service":"1"}})",
       R"({"label":{"com.norvak.desktop.service":true}})", false, false, true},
  };
  for (const auto& c : cases) {
    auto filter = NewContainerFilter([&] {
      Settings s;
      s.ShowKubernetesSystemContainers = c.show_kube;
      s.ShowExtensionsSystemContainers = c.show_ext;
      return s;
    });
    auto v = Value::Parse(c.summary);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(filter(*v, c.filters), c.shown) << c.name;
  }
}

TEST(ContainerPsRewriter, FiltersAndShowsHostPorts) {
  const std::string list =
      R"([{"Id":"c1","State":"running","Labels":{},"Ports":[{"IP":"127.0.0.1","PrivatePort":80,"PublicPort":49153,"Type":"tcp"}]},)"
      R"({"Id":"k","State":"running","Labels":{"io.kubernetes.pod.namespace":"kube-system"},"Ports":[]}])"
      "\n";
  auto lister = std::make_shared<FixedLister>();
  lister->forwards = {{.Annotation = "x/c1", .InIp = "127.0.0.1", .InPort = 49153, .OutIp = "0.0.0.0",
                       .OutPort = 8080, .Proto = "tcp"}};
  auto rw = NewContainerPsRewriter(NewContainerFilter([] { return Settings{}; }), lister);
  EXPECT_EQ(Rewrite(*rw, ListRequest("Norvak-Client/1"), list),
            R"([{"Id":"c1","State":"running","Labels":{},"Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"}]}])"
            "\n");
  // The desktop UI sees every container.
  std::string ui = Rewrite(*rw, ListRequest("NorvakDesktopUI"), list);
  EXPECT_NE(ui.find("kube-system"), std::string::npos);
  EXPECT_NE(ui.find("\"PublicPort\":8080"), std::string::npos);
  // Error answers pass unchanged.
  EXPECT_EQ(Rewrite(*rw, ListRequest(""), R"({"message":"boom"})", 500), R"({"message":"boom"})");
}

TEST(ContainerPsRewriter, MissingPortsAreAwaitedForOtherClientsOnly) {
  // The labels ask for 8080/tcp on host port 8080, but the lister has no forwards, so the port
  // never counts as published and both clients end up with an empty Ports list.
  const std::string list =
      R"([{"Id":"c9","State":"running","Labels":{"com.norvak.desktop.ports.scheme":"v2","com.norvak.desktop.ports/8080/tcp":":8080"},)"
      R"("Ports":[{"PrivatePort":8080,"Type":"tcp"}]}])";
  auto lister = std::make_shared<FixedLister>();
  auto rw = NewContainerPsRewriter(nullptr, lister);
  EXPECT_EQ(Rewrite(*rw, ListRequest("Norvak-Client/1"), list).find("\"Ports\":[]") != std::string::npos, true);
  EXPECT_EQ(lister->calls, 1);
  lister->calls = 0;
  // Another client waits for the port to be published, looking again until it gives up.
  std::string got = Rewrite(*rw, ListRequest("curl/8"), list);
  EXPECT_NE(got.find("\"Ports\":[]"), std::string::npos) << got;
  EXPECT_GT(lister->calls, 1);
}

TEST(EventsRewriter, FiltersLinesAsTheyCome) {
  struct Case {
    std::string name;
    std::string ua;
    bool show_kube;
    std::string stream;
    std::string want;
    bool fails = false;
  };
  const std::string kube = R"({"Actor":{"Attributes":{"io.kubernetes.pod.namespace":"kube-system"}}})" "\n";
  // The service marker sits in an attribute's value here, not in a key, and the line must be
  // dropped all the same.
  const std::string svc = R"({"Actor":{"Attributes":{"x":"com.norvak.desktop.service=1"}}})" "\n";
  const std::string plain = R"({"status":"start"})" "\n";
  // The line of 70000 bytes ends the stream with an error, but the line before it has already been
  // written. A last line without a newline goes out without one added.
  std::vector<Case> cases = {
      {"plain lines pass", "Norvak-Client/1", false, plain + plain, plain + plain},
      {"kube dropped", "Norvak-Client/1", false, plain + kube + plain, plain + plain},
      {"kube shown by setting", "Norvak-Client/1", true, kube, kube},
      {"service dropped", "x", true, svc + plain, plain},
      {"UI sees everything", "NorvakDesktopUI", false, kube + svc, kube + svc},
      {"last line without newline", "", false, plain + "{\"end\":1}", plain + "{\"end\":1}"},
      {"line too long", "", false, plain + std::string(70000, 'x') + "\n", plain, true},
  };
  for (const auto& c : cases) {
    auto rw = NewEventsRewriter([&] {
      Settings s;
      s.ShowKubernetesSystemContainers = c.show_kube;
      return s;
    });
    Request r = ListRequest(c.ua);
    StringWriter w;
    base::Error err = rw->ProcessStream(r, w, httpclient::StringBody(c.stream));
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.name;
    EXPECT_EQ(w.out, c.want) << c.name;
  }
}

}  // namespace
}  // namespace norvak::proxy
