/*
 * Runs hand-written create requests through the rewriters and compares what would go on to the
 * engine with what is expected. The usual path is Post to build a request, RequestRewrite to
 * change it in place, then Forwarded to read the body back and check its length. DriveRewriter and
 * RecordingApprover are the two ends under the test's control: one changes paths and notes what
 * reached it, the other notes the sources put to it and can refuse. Bodies are raw JSON text
 * because spacing, number spelling and repeated members are part of what is compared. Throughout,
 * an empty base::Error means the request passed.
 */
#include "common/pkg/proxy/mounts.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/strings.h"

namespace norvak::proxy {
namespace {

// Maps drive paths as the VM sees them ("C:\x\y" to "/host_mnt/c/x/y"), like the host path
// rewriter does once the folder is shared.
class DriveRewriter : public MountRewriter {
 public:
  // An empty result hands the mount on unchanged, so volumes and paths without a drive letter pass
  // through as they came.
  base::Result<RewriteMountResult> RewriteMount(const base::Context&, const Mount& m) override {
    // Noted before the type check, so that even mounts this rewriter leaves alone show that the
    // chain got this far.
    seen.push_back(m.Source);
    if (m.Type != "bind" || m.Source.size() < 2 || m.Source[1] != ':') return RewriteMountResult{};
    std::string rest = m.Source.substr(2);
    for (auto& c : rest)
      if (c == '\\') c = '/';
    Mount out = m;
    // For C:\Users\me\src the rest is \Users\me\src, turned to /Users/me/src; with the drive in
    // lower case the source becomes /host_mnt/c/Users/me/src. The rest brings its own leading
    // slash, so none is added after the drive letter.
    out.Source = "/host_mnt/" + std::string(1, static_cast<char>(std::tolower(m.Source[0]))) + rest;
    // The kind given here is what the expected bodies show in the /SourceKind label. Stop stays
    // false, so a rewriter placed after this one would still see the mount.
    return RewriteMountResult{out, "hostFile", false};
  }
  // Stays empty when an earlier rewriter ended the chain; the socket cases rely on that.
  std::vector<std::string> seen;
};

// Approves as long as refuse is left empty; setting it makes the same approver turn down the next
// request. The sources are recorded either way.
class RecordingApprover : public MountApprover {
 public:
  // Appends and does not clear, so a test that sends two requests through one approver must
  // compare sources before sending the second.
  base::Error Approve(const base::Context&, const MountApproval& a) override {
    std::lock_guard l(m);
    for (const auto& mt : a.Mounts) sources.push_back(mt.Source);
    return refuse;
  }
  std::mutex m;
  std::vector<std::string> sources;
  base::Error refuse;
};

// Path and RequestURI get the same text, without a query.
Request Post(std::string path, std::string body) {
  Request r;
  r.Method = "POST";
  r.Path = path;
  r.RequestURI = path;
  // Must come before the body is moved away on the next line, or the length would be taken from a
  // moved-from string.
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Body = httpclient::StringBody(std::move(body));
  return r;
}

// Checks the length along with the content: a rewriter that swaps the body but leaves the old
// ContentLength would make the engine read too little or wait for more. On a failed read the
// expected length is -2, which no body size can equal, so the check fails too.
std::string Forwarded(Request& r) {
  auto b = httpclient::ReadAll(*r.Body);
  EXPECT_EQ(r.ContentLength, b.ok() ? static_cast<int64_t>(b->size()) : -2);
  return b.ok() ? *b : "read failed";
}

// The socket rewriter comes first because it ends the chain for the mounts it takes. The caller
// keeps its own pointer to the drive rewriter when it wants to look at what got through.
std::vector<std::shared_ptr<MountRewriter>> LinuxChain(std::shared_ptr<DriveRewriter> drive) {
  return {NewEngineSocketRewriter([] { return Settings{}; }, "/run/host-services/norvak.proxy.sock",
                                  "/run/guest-services/norvak.container-proxy.sock"),
          drive};
}

TEST(ParseBind, FormsAndRefusals) {
  // An empty err means the bind must parse and the other columns apply; otherwise only err is
  // compared.
  struct Case {
    std::string bind;
    std::string type, source, target, consistency;
    std::string err;  // part of the refusal
  };
  // A source that is a path gives a bind, a bare name such as data gives a volume. The third part
  // lands whole in Consistency, so "ro" is found there, and "default" fills it when the part is
  // missing. The colon of a drive letter does not count as a separator: C:\src has no target, and
  // its refusal quotes the path with the drive cut off and the backslash doubled.
  std::vector<Case> cases = {
      {R"(C:\Users\me\src:/src)", "bind", R"(C:\Users\me\src)", "/src", "default", ""},
      {"data:/var/lib/data:ro", "volume", "data", "/var/lib/data", "ro", ""},
      {"/var/run/norvak.sock:/var/run/norvak.sock", "bind", "/var/run/norvak.sock", "/var/run/norvak.sock",
       "default", ""},
      {R"(C:\src)", "", "", "", "", "mount denied:\nthe source path \"\\\\src\"\ndoesn't contains colon"},
      {R"(C:\a:C:\b:ro)", "", "", "", "", "too many colons"},
      {"", "", "", "", "", "doesn't contains colon"},
  };
  for (const auto& c : cases) {
    auto m = ParseBind(c.bind);
    if (!c.err.empty()) {
      ASSERT_FALSE(m.ok()) << c.bind;
      EXPECT_NE(m.error().Message().find(c.err), std::string::npos) << m.error().Message();
      // A refused bind holds no mount, so the field checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(m.ok()) << c.bind << ": " << m.error().Message();
    EXPECT_EQ(m->Type, c.type) << c.bind;
    EXPECT_EQ(m->Source, c.source) << c.bind;
    EXPECT_EQ(m->Target, c.target) << c.bind;
    EXPECT_EQ(m->Consistency, c.consistency) << c.bind;
  }
}

TEST(ContainerCreateRewriter, BindsAndMountsReachTheEngineAsTheVMSeesThem) {
  // The form of want picks the comparison: "=" for the body as sent, text starting with "{" for an
  // exact body, "socket" for a bind that must end up on the proxied socket, and anything else for
  // a fragment to be found.
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // the forwarded body; "=" for byte-identical
  };
  const std::string lp = std::string(kBindsLabelPrefix);
  const std::string mp = std::string(kMountsLabelPrefix);
  // Labels are added only where the source changed: "/x:/x:default" loses its mode, since the bind
  // text leaves out "default", yet gets no labels. New labels join an existing Labels object or
  // are put at the end of the body. Where no mount changes, the text goes on untouched, down to
  // its spacing and 1.0e9; inside a rewritten body, an unknown field with 1.50 keeps its spelling
  // as well. Bodies that are not a JSON object are left for the engine to answer.
  std::vector<Case> cases = {
      {"drive bind", R"({"Image":"a","HostConfig":{"Binds":["C:\\Users\\me\\src:/src:ro"]}})",
       R"({"Image":"a","HostConfig":{"Binds":["/host_mnt/c/Users/me/src:/src:ro"]},"Labels":{")" + lp +
           R"(/0/Source":"C:\\Users\\me\\src",")" + lp + R"(/0/Target":"/src",")" + lp +
           R"(/0/SourceKind":"hostFile"}})"},
      {"engine socket", R"({"HostConfig":{"Binds":["/var/run/norvak.sock:/var/run/norvak.sock"]},"Labels":{}})",
       R"({"HostConfig":{"Binds":["/run/host-services/norvak.proxy.sock:/var/run/norvak.sock"]},"Labels":{")" + lp +
           R"(/0/Source":"/var/run/norvak.sock",")" + lp + R"(/0/Target":"/var/run/norvak.sock",")" + lp +
           R"(/0/SourceKind":"norvakSocketProxied"}})"},
      {"home socket", R"({"HostConfig":{"Binds":["/home/me/.norvak/run/norvak.sock:/s"]}})", "socket"},
      // The engine's socket under the names the VM resolves to it.
      {"socket by its place", R"({"HostConfig":{"Binds":["/run/norvak.sock:/s"]}})", "socket"},
      {"socket through links", R"({"HostConfig":{"Binds":["/var/lib/../run/./guest-services//norvak.sock:/s"]}})",
       "socket"},
      {"named volume", "{\"HostConfig\": {\"Binds\": [\"data:/data\"], \"Memory\": 1.0e9}, \"X\": 1}", "="},
      {"default mode", R"({"HostConfig":{"Binds":["/x:/x:default"]}})", R"({"HostConfig":{"Binds":["/x:/x"]}})"},
      {"lower-case field", R"({"hostconfig":{"binds":["C:\\x:/x"]}})", "/host_mnt/c/x:/x"},
      {"structured mount",
       R"({"HostConfig":{"Mounts":[{"Type":"bind","Source":"C:\\m","Target":"/m","Extra":[1.50]}]}})",
       R"({"HostConfig":{"Mounts":[{"Type":"bind","Source":"/host_mnt/c/m","Target":"/m","Extra":[1.50]}]},"Labels":{")" +
           mp + R"(/0/Source":"C:\\m",")" + mp + R"(/0/Target":"/m",")" + mp + R"(/0/SourceKind":"hostFile"}})"},
      {"no host config", R"({"Image":"a"})", "="},
      {"not JSON", "{\"Image\":", "="},
      {"not an object", "[1]", "="},
  };
  for (const auto& c : cases) {
    // A fresh one for each row, so that seen holds the sources of this request alone.
    auto drive = std::make_shared<DriveRewriter>();
    // No approver, ports rewriter or the other optional parts are set; the create rewriter has to
    // work with the mount chain alone.
    auto rw = NewContainerCreateRewriter({.MountRewriters = LinuxChain(drive)});
    Request r = Post("/containers/create", c.body);
    ASSERT_FALSE(rw->RequestRewrite(r)) << c.name;
    std::string got = Forwarded(r);
    if (c.want == "=") {
      EXPECT_EQ(got, c.body) << c.name;
    } else if (c.want.starts_with("{")) {
      EXPECT_EQ(got, c.want) << c.name;
    } else if (c.want == "socket") {
      EXPECT_NE(got.find("/run/host-services/norvak.proxy.sock:/s"), std::string::npos) << got;
      // Only Stop in the socket rewriter's result can keep the list empty, because the drive
      // rewriter notes its mounts before it looks at them.
      EXPECT_TRUE(drive->seen.empty()) << c.name << ": the socket rewriter ends the chain";
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    }
  }
}

TEST(ContainerCreateRewriter, RefusedRequests) {
  struct Case {
    std::string body;
    std::string err;
  };
  // A bind the proxy cannot read is refused instead of passed on, unlike a body that is not JSON
  // at all. The last row is valid JSON with 600 nested arrays in a field the proxy has no use for;
  // the depth alone refuses it, though its bind would be fine.
  std::vector<Case> cases = {
      {R"({"HostConfig":{"Binds":["C:\\src"]}})", "doesn't contains colon"},
      {R"({"HostConfig":{"Binds":[1]}})", "invalid bind"},
      // Deeper than the proxy reads, and so unjudged; the engine would read it.
      {R"({"HostConfig":{"Binds":["C:\\x:/x"]},"X":)" + std::string(600, '[') + std::string(600, ']') + "}",
       "nests too deeply"},
  };
  for (const auto& c : cases) {
    auto rw = NewContainerCreateRewriter({.MountRewriters = LinuxChain(std::make_shared<DriveRewriter>())});
    Request r = Post("/containers/create", c.body);
    base::Error err = rw->RequestRewrite(r);
    ASSERT_TRUE(err) << c.body;
    EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
  }
}

// Knows the one name "token"; any other is an error.
class StoredSecrets : public Secrets {
 public:
  base::Result<backend::secrets::StoredSecret> GetJfsSecret(const base::Context&, const std::string& name) override {
    // This text does not reach the client: the expected refusal for "other" is the rewriter's own
    // "no such secret: other".
    if (name != "token") return base::Error::New("secret " + name + " not found");
    return backend::secrets::StoredSecret{.Name = name};
  }
};

class PlainRuntime : public RuntimeRewriter {
 public:
  void RewriteRuntime(const Request&, jsonedit::Value& hc, jsonedit::Value&) override {
    // Leaves a visible mark in the forwarded body. It comes after Mounts in the expected text,
    // which shows that the secrets were mounted before the runtime was chosen.
    hc.SetField("Runtime", jsonedit::Value::String("runc"));
  }
};

// Secrets asked for by label become read-only files of the VM's secret folder; a missing
// secret or a name that would leave that folder refuses the create. The runtime rewriter
// has the last word on the configuration.
TEST(ContainerCreateRewriter, SecretsAndRuntime) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // the forwarded body, "=" for byte-identical, or the refusal
  };
  // The label's key carries the secret's name after the colon and its value is the target:
  // x-secret:token with /run/secrets/token binds /run/jfs/token there, read-only. The name
  // ../../etc would make the source /run/jfs/../../etc, which is /etc, so it is refused by its
  // form.
  const std::vector<Case> cases = {
      {"secret mounted", R"({"Labels":{"x-secret:token":"/run/secrets/token"},"HostConfig":{"Mounts":[]}})",
       R"({"Labels":{"x-secret:token":"/run/secrets/token"},"HostConfig":{"Mounts":[{"Type":"bind",)"
       R"("Source":"/run/jfs/token","Target":"/run/secrets/token","ReadOnly":true}],"Runtime":"runc"}})"},
      {"no secret labels", R"({"Labels":{"a":"b"},"HostConfig":{}})", R"({"Labels":{"a":"b"},"HostConfig":{"Runtime":"runc"}})"},
      {"missing secret", R"({"Labels":{"x-secret:other":"/s"}})", "no such secret: other"},
      {"name leaving the folder", R"({"Labels":{"x-secret:../../etc":"/s"}})", "invalid secret name \"../../etc\""},
  };
  for (const auto& c : cases) {
    auto rw = NewContainerCreateRewriter({.RuntimeRewriter = std::make_shared<PlainRuntime>(),
                                          .SecretRewriter = std::make_shared<SecretRewriter>(
                                              std::make_shared<StoredSecrets>())});
    Request r = Post("/containers/create", c.body);
    base::Error err = rw->RequestRewrite(r);
    // Here text that does not start with "{" is the complete refusal message, compared whole and
    // not as a fragment.
    if (!c.want.starts_with("{")) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(Forwarded(r), c.want) << c.name;
  }
}

TEST(MountApproval, EveryMountFormIsApproved) {
  struct Case {
    std::string path;
    std::string body;
    std::vector<std::string> want;
    std::string forwarded = "";  // "": the body as it came
  };
  // Sources are expected in the order the approver is given them. Named volumes are asked about
  // too ("vol"), and a volume mount with a bind device gives two entries: its own empty source,
  // then the device. The tmpfs mount is left out, as it brings no host path. For libpod
  // containers, httpproxy is added as false or turned to false under the spelling the client used,
  // while the client's own env stays; a body that already says false goes on unchanged, and so
  // does the pod.
  std::vector<Case> cases = {
      {"/containers/create",
       R"({"Labels":{"com.norvak.desktop.extension":"x"},"HostConfig":{"Binds":["/etc:/e","vol:/v"],)"
       R"("Mounts":[{"Type":"bind","Source":"/root","Target":"/r"}]}})",
       {"/etc", "vol", "/root"}},
      {"/services/create", R"({"TaskTemplate":{"ContainerSpec":{"Mounts":[{"Type":"bind","Source":"/srv"}]}}})",
       {"/srv"}},
      {"/volumes/create", R"({"Driver":"local","DriverOpts":{"o":"bind","type":"none","device":"/etc"}})",
       {"/etc"}},
      // The engine's default driver is the local one, and "rbind" binds too.
      {"/volumes/create", R"({"DriverOpts":{"o":"ro,rbind","device":"/var"}})", {"/var"}},
      // A volume made for one mount binds its device.
      {"/containers/create",
       R"({"HostConfig":{"Mounts":[{"Type":"volume","Target":"/v","VolumeOptions":{"DriverConfig":)"
       R"({"Name":"local","Options":{"type":"none","o":"bind","device":"/mnt/host/c/x"}}}}]}})",
       {"", "/mnt/host/c/x"}},
      // The engine's own API: OCI mounts that bind (by type or option), overlays, the root.
      {"/libpod/containers/create",
       R"({"image":"a","mounts":[{"destination":"/x","type":"bind","source":"/mnt/host/c/x"},)"
       R"({"destination":"/t","type":"tmpfs","source":"tmpfs"},)"
       R"({"destination":"/y","type":"none","source":"/etc","options":["ro","rbind"]}],)"
       R"("overlay_volumes":[{"destination":"/o","source":"/srv"}],"rootfs":"/opt/root"})",
       {"/mnt/host/c/x", "/etc", "/srv", "/opt/root"},
       // The engine's service's own proxy variables are not the container's.
       R"({"image":"a","mounts":[{"destination":"/x","type":"bind","source":"/mnt/host/c/x"},)"
       R"({"destination":"/t","type":"tmpfs","source":"tmpfs"},)"
       R"({"destination":"/y","type":"none","source":"/etc","options":["ro","rbind"]}],)"
       R"("overlay_volumes":[{"destination":"/o","source":"/srv"}],"rootfs":"/opt/root","httpproxy":false})"},
      {"/libpod/containers/create", R"({"image":"a","HTTPProxy":true,"env":{"http_proxy":"http://mine:3128"}})", {},
       R"({"image":"a","HTTPProxy":false,"env":{"http_proxy":"http://mine:3128"}})"},
      {"/libpod/containers/create", R"({"image":"a","httpproxy":false})", {}},
      {"/libpod/pods/create", R"({"name":"p","mounts":[{"destination":"/x","type":"glob","source":"/home/*"}]})",
       {"/home/*"}},
      {"/libpod/volumes/create", R"({"Name":"v","Options":{"o":"bind","device":"/mnt/host/c/x"}})",
       {"/mnt/host/c/x"}},
  };
  // The rewriters get no mount chain, so the approver sees the sources just as the client wrote
  // them.
  for (const auto& c : cases) {
    auto approver = std::make_shared<RecordingApprover>();
    std::shared_ptr<RequestRewriter> rw;
    if (c.path == "/containers/create") rw = NewContainerCreateRewriter({.MountApprover = approver});
    if (c.path == "/services/create") rw = NewServiceCreateRewriter({}, approver);
    if (c.path == "/volumes/create") rw = NewVolumeCreateRewriter({}, approver);
    if (c.path == "/libpod/containers/create" || c.path == "/libpod/pods/create") {
      rw = NewLibpodCreateRewriter({}, approver);
    }
    if (c.path == "/libpod/volumes/create") rw = NewLibpodVolumeCreateRewriter({}, approver);
    Request r = Post(c.path, c.body);
    EXPECT_FALSE(rw->RequestRewrite(r)) << c.body;
    // Has to stand before the refused request below, which goes through the same approver and adds
    // the same sources again.
    EXPECT_EQ(approver->sources, c.want) << c.body;
    EXPECT_EQ(Forwarded(r), c.forwarded.empty() ? c.body : c.forwarded);

    // The rewriter shares this approver, so setting refuse now changes its next answer. The prefix
    // "No such image:" is what turns the refusal into a 404.
    approver->refuse = base::Error::New("No such image: x");
    Request refused = Post(c.path, c.body);
    base::Error err = rw->RequestRewrite(refused);
    ASSERT_TRUE(err) << c.body;
    // The status travels inside the error, so it has to be looked up by type; a refusal without
    // one gives null and stops the test before the dereference.
    auto* coded = base::As<ErrorWithHttpStatusCode>(err);
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->Code(), 404);
  }
}

// A body is judged on the value the engine's decoder reads from it: the first value, whatever
// follows, with repeated members decoded into what the earlier ones left. What goes on is that
// value, so the engine acts on exactly what was judged.
TEST(MountApproval, TheBodyIsJudgedAsTheEngineReadsIt) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> judged;
    std::string forwarded;  // "=" for byte-identical
  };
  // Repeated members follow the decoder's rules by kind. A later list of strings replaces the
  // earlier one, and the key keeps its first spelling. Objects and maps merge, so b ends as "2"
  // and a stays. List elements are decoded over the old ones: the second Mounts gives only Target
  // /y, and Source /etc remains from the first. Cutting the list to one and growing it again
  // brings /tmp back, but an empty list drops the old elements. Null leaves an object alone and
  // clears a list.
  const std::vector<Case> cases = {
      {"a brace too many", R"({"HostConfig":{"Binds":["/etc:/a"]}}})", {"/etc"}, "="},
      {"trailing white space", "{\"HostConfig\":{\"Binds\":[\"/etc:/a\"]}} \r\n\t", {"/etc"}, "="},
      {"a second value", R"({"HostConfig":{"Binds":["/etc:/a"]}}{"HostConfig":{"Binds":["/x:/x"]}})", {"/etc"},
       "="},
      {"unknown fields, numbers in every form",
       R"({"HostConfig":{"Binds":["/etc:/a"],"Memory":1e7,"CpuShares":-0.0E+1},"Zz":{"a":[1,2.50]}})", {"/etc"},
       "="},
      {"the host configuration twice",
       R"({"HostConfig":{"Binds":["/etc:/a"]},"HostConfig":{"Memory":1}})", {"/etc"},
       R"({"HostConfig":{"Binds":["/etc:/a"],"Memory":1}})"},
      {"the binds twice, in another spelling", R"({"HostConfig":{"Binds":["/a:/a","/c:/c"],"binds":["/b:/b"]}})",
       {"/b"}, R"({"HostConfig":{"Binds":["/b:/b"]}})"},
      {"a mount decoded into the one before",
       R"({"HostConfig":{"Mounts":[{"Type":"bind","Source":"/etc","Target":"/x"}],"Mounts":[{"Target":"/y"}]}})",
       {"/etc"}, R"({"HostConfig":{"Mounts":[{"Type":"bind","Source":"/etc","Target":"/y"}]}})"},
      {"a mount past the list's length comes back",
       R"({"HostConfig":{"Mounts":[{"Type":"bind","Source":"/etc","Target":"/x"},{"Type":"bind","Source":"/tmp",)"
       R"("Target":"/z"}],"Mounts":[{"Target":"/y"}],"Mounts":[{"Target":"/y"},{"Target":"/w"}]}})",
       {"/etc", "/tmp"},
       R"({"HostConfig":{"Mounts":[{"Type":"bind","Source":"/etc","Target":"/y"},{"Type":"bind","Source":"/tmp",)"
       R"("Target":"/w"}]}})"},
      {"an empty list drops the storage",
       R"({"HostConfig":{"Mounts":[{"Type":"bind","Source":"/etc","Target":"/x"}],"Mounts":[],"Mounts":[{"Target":"/y"}]}})",
       {""}, R"({"HostConfig":{"Mounts":[{"Target":"/y"}]}})"},
      {"a null host configuration changes nothing", R"({"HostConfig":{"Binds":["/etc:/a"]},"HostConfig":null})",
       {"/etc"}, R"({"HostConfig":{"Binds":["/etc:/a"]}})"},
      {"null binds are none", R"({"HostConfig":{"Binds":["/etc:/a"],"Binds":null}})", {},
       R"({"HostConfig":{"Binds":null}})"},
      {"labels merge", R"({"Labels":{"a":"1","b":"0"},"Labels":{"b":"2"},"HostConfig":{}})", {},
       R"({"Labels":{"a":"1","b":"2"},"HostConfig":{}})"},
      {"a byte that is not UTF-8", "{\"HostConfig\":{\"Binds\":[\"/et\xff\x63:/a\"]}}", {"/et\xEF\xBF\xBD\x63"}, "="},
  };
  // Without repeated members the original bytes go on, including a trailing brace or a second
  // value, although only the first value is judged. The same holds for the invalid byte: the
  // approver sees U+FFFD in its place, the forwarded body keeps \xff.
  for (const auto& c : cases) {
    auto approver = std::make_shared<RecordingApprover>();
    auto rw = NewContainerCreateRewriter({.MountApprover = approver});
    Request r = Post("/containers/create", c.body);
    base::Error err = rw->RequestRewrite(r);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(approver->sources, c.judged) << c.name;
    EXPECT_EQ(Forwarded(r), c.forwarded == "=" ? c.body : c.forwarded) << c.name;
  }
  // The volume's options merge as a map does.
  auto approver = std::make_shared<RecordingApprover>();
  // Neither DriverOpts alone is a bind with a device: the first has only the option, the second
  // only the path. Judging either by itself would miss /etc.
  Request r = Post("/volumes/create", R"({"Driver":"local","DriverOpts":{"o":"bind"},"DriverOpts":{"device":"/etc"}})");
  ASSERT_FALSE(NewVolumeCreateRewriter({}, approver)->RequestRewrite(r));
  EXPECT_EQ(approver->sources, std::vector<std::string>{"/etc"});
}

TEST(MountApproval, LabelsNeverExemptOnlyTheCallerDoes) {
  // Filled by the verdict callback through a reference, so it shows whether the isolation check
  // was asked at all, not just how the request ended.
  std::vector<std::string> checked;
  auto approver = NewIsolationMountApprover({
      .IsolationEnabled = [](const base::Context&) -> base::Result<bool> { return true; },
      .IsAllowed =
          [&](const MountApproval& a) {
            for (const auto& m : a.Mounts) checked.push_back(m.Source);
            return base::Error::New("refused");
          },
      .TrustedCaller = [](const Request& r) { return r.PeerFd == 42; },
  });
  auto rw = NewContainerCreateRewriter({.MountApprover = approver});
  const std::string body =
      R"({"Labels":{"com.norvak.desktop.extension":"1","com.norvak.devenvironments":"1"},)"
      R"("HostConfig":{"Binds":["/var/run/norvak.sock:/s"]}})";
  // The labels claim an exemption, yet the socket mount is still put to the check and refused.
  Request r = Post("/containers/create", body);
  EXPECT_TRUE(rw->RequestRewrite(r));
  EXPECT_EQ(checked, std::vector<std::string>{"/var/run/norvak.sock"});

  // The same body passes, though the verdict callback refuses everything it is asked; the
  // difference lies in PeerFd alone.
  Request trusted = Post("/containers/create", body);
  trusted.PeerFd = 42;
  EXPECT_FALSE(rw->RequestRewrite(trusted));
}

TEST(VolumeCreateRewriter, DeviceOfABindVolume) {
  struct Case {
    std::string body;
    std::string want;  // "=" for byte-identical
  };
  const std::string dl = std::string(kVolumeDeviceLabel);
  // The path the client gave is kept under a single label without a position, since a volume has
  // one device. A volume without options, or with a driver other than the local one, is forwarded
  // as it came even when its options say bind.
  std::vector<Case> cases = {
      {R"({"Name":"v","Driver":"local","DriverOpts":{"o":"bind","type":"none","device":"C:\\vol"}})",
       R"({"Name":"v","Driver":"local","DriverOpts":{"o":"bind","type":"none","device":"/host_mnt/c/vol"},"Labels":{")" +
           dl + R"(":"C:\\vol"}})"},
      {R"({"Name":"v","Driver":"local"})", "="},
      {R"({"Name":"v","Driver":"other","DriverOpts":{"o":"bind","device":"C:\\vol"}})", "="},
      // The engine's own API keeps the options and the labels under other names.
      {R"({"Name":"v","Options":{"o":"bind","device":"C:\\vol"}})",
       R"({"Name":"v","Options":{"o":"bind","device":"/host_mnt/c/vol"},"Label":{")" + dl + R"(":"C:\\vol"}})"},
  };
  for (const auto& c : cases) {
    // The quotes belong to the search text: "DriverOpts" does not match, so only the libpod row
    // picks the other rewriter. That rewriter writes its label under "Label" where the other uses
    // "Labels".
    const bool libpod = c.body.find("\"Options\"") != std::string::npos;
    auto chain = LinuxChain(std::make_shared<DriveRewriter>());
    // With a null approver the rewrite goes ahead without asking for approval.
    auto rw = libpod ? NewLibpodVolumeCreateRewriter(chain, nullptr) : NewVolumeCreateRewriter(chain, nullptr);
    Request r = Post("/volumes/create", c.body);
    ASSERT_FALSE(rw->RequestRewrite(r));
    EXPECT_EQ(Forwarded(r), c.want == "=" ? c.body : c.want);
  }
}

TEST(WCOWMountValidator, AllowListComparesWholeComponents) {
  struct Case {
    std::string source;
    bool allowed;
  };
  std::vector<Case> cases = {
      {R"(c:\data)", true},
      {R"(C:\DATA\sub)", true},
      {"c:/data/sub", true},
      {R"(c:\data-x)", false},
      {R"(c:\database)", false},
      {R"(c:\data\..\windows)", false},
      {R"(d:\any\thing)", true},
      {R"(e:\)", false},
      {R"(\\.\pipe\norvak_engine_windows)", false},
  };
  auto v = NewWCOWMountValidator({R"(C:\Data\)", "d:/"});
  for (const auto& c : cases) {
    auto res = v->RewriteMount(base::Context::Background(), Mount{.Type = "bind", .Source = c.source});
    EXPECT_EQ(res.ok(), c.allowed) << c.source;
    if (res.ok()) {
      // An accepted source comes back with no mount: the validator judges and leaves the path as
      // it is for the next rewriter.
      EXPECT_FALSE(res->Mount) << c.source;
    }
  }
  // The allowed folders concern bind sources only; a volume name such as x lies in none of them
  // and still passes.
  auto vol = v->RewriteMount(base::Context::Background(), Mount{.Type = "volume", .Source = "x"});
  EXPECT_TRUE(vol.ok());
}

}  // namespace
}  // namespace norvak::proxy
