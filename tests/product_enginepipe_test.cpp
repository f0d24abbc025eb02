// The engine pipe beside the engine's own socket in the VM, in the same run: one table of
// engine API exchanges (create, inspect, start, attach, exec, logs, archive, events, loads,
// networks, volumes; bodies the engine accepts though more follows their value; HTTP/1.0 and
// 1.1; chunked and sized uploads) goes to both, each side with containers, networks and
// volumes of its own. Status, the headers the engine sets and the bodies must be the same: the
// product rewrites on purpose only what none of these exchanges meets (the CLI address label
// of /info, host paths of binds and host ports in creates, inspects and lists, its own
// containers hidden from lists and events, secret mounts hidden from inspects, the version's
// platform name where it names one), and an answer it does not rewrite keeps the engine's
// framing. Only what differs between two sides by nature is set aside (Normalised).
#include <algorithm>
#include <fstream>
#include <map>
#include <vector>

#include "base/format.h"
#include "base/regex.h"
#include "base/url.h"
#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

struct Answer {
  std::string status;  // the status line
  std::map<std::string, std::string> headers;
  std::string body;  // without its chunk framing
};

// An answer as a client reads it off the wire (a raw stream after a 101 or a taken-over
// connection is its body).
Answer Read(const std::string& raw) {
  Answer a;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    a.status = "no answer: " + raw.substr(0, 200);
    return a;
  }
  std::vector<std::string> lines = base::Split(raw.substr(0, end), "\r\n");
  a.status = lines[0];
  for (size_t i = 1; i < lines.size(); i++) {
    size_t colon = lines[i].find(':');
    std::string& v = a.headers[base::CanonicalHeaderKey(lines[i].substr(0, colon))];
    v += (v.empty() ? "" : ", ") + std::string(base::TrimSpace(lines[i].substr(colon + 1)));
  }
  std::string rest = raw.substr(end + 4);
  if (a.headers["Transfer-Encoding"] != "chunked") {
    a.body = rest;
  } else {
    for (size_t at = 0; at < rest.size();) {
      size_t nl = rest.find("\r\n", at);
      if (nl == std::string::npos) break;
      size_t n = std::strtoul(rest.substr(at, nl - at).c_str(), nullptr, 16);
      if (n == 0) break;
      a.body += rest.substr(nl + 2, n);
      at = nl + 2 + n + 2;
    }
  }
  return a;
}

// One exchange, with "{name}" and the values an earlier exchange captured ("{id}", "{exec}")
// filled in per side.
struct Exchange {
  std::string name;
  std::string method, target;
  std::string version = "1.1";
  std::string body;
  bool chunked = false;
  bool upgrade = false;
  std::string capture;  // the "Id" of the answer is kept under this name
};

class EnginePipeTest : public ProductE2ETest {
 protected:
  // The engine's own socket: that of the VM's engine service (socket-activated on the VM's raw
  // engine socket), reached through the service's root.
  std::string engineSocket() {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string pid = e.path().filename();
      if (readFile(e.path() / "comm") != "podman\n") continue;
      std::string cmdline = readFile(e.path() / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (!base::Contains(cmdline, "system service")) continue;
      // This product's own: the test's process is among its ancestors.
      bool ours = false;
      for (std::string p = pid; !p.empty() && p != "0" && p != "1";) {
        if (p == std::to_string(getpid())) ours = true;
        std::string status = readFile("/proc/" + p + "/status");
        size_t pp = status.find("PPid:\t");
        p = pp == std::string::npos ? "" : status.substr(pp + 6, status.find('\n', pp) - pp - 6);
      }
      // /var/run is a link to /run there, which would resolve in this machine's root.
      if (ours) return "/proc/" + pid + "/root/run/norvak.raw.sock";
    }
    return "";
  }

  std::string send(const std::string& socket, const Exchange& x, const std::map<std::string, std::string>& values) {
    auto fill = [&](std::string s) {
      for (const auto& [k, v] : values) s = base::ReplaceAll(s, "{" + k + "}", v);
      return s;
    };
    std::string body = fill(x.body);
    std::string req = x.method + " " + fill(x.target) + " HTTP/" + x.version + "\r\nHost: d\r\n";
    if (x.upgrade) {
      req += "Connection: Upgrade\r\nUpgrade: tcp\r\n";
    } else if (x.version == "1.1") {
      req += "Connection: close\r\n";
    }
    if (!body.empty()) req += x.target.find("archive") != std::string::npos || x.target.find("load") != std::string::npos
                                  ? "Content-Type: application/x-tar\r\n"
                                  : "Content-Type: application/json\r\n";
    if (x.chunked) {
      req += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t i = 0; i < body.size(); i += 1000) {
        std::string piece = body.substr(i, 1000);
        req += base::Sprintf("%x\r\n", piece.size()) + piece + "\r\n";
      }
      req += "0\r\n\r\n";
    } else {
      if (!body.empty() || x.method == "POST" || x.method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      req += "\r\n" + body;
    }
    return rawExchange(socket, req, /*half_close=*/false);
  }
};

// A container's environment in a fixed order: the engine lists it from a map, in an order
// that differs from one container to the next.
std::string SortedEnvironments(const std::string& s) {
  const std::string key = "\"Env\":[";
  std::string out;
  size_t at = 0;
  for (size_t k; (k = s.find(key, at)) != std::string::npos;) {
    size_t i = k + key.size();
    out.append(s, at, i - at);
    std::vector<std::string> items;
    std::string item;
    bool in_string = false;
    for (; i < s.size(); i++) {
      const char c = s[i];
      if (in_string) {
        item += c;
        if (c == '\\' && i + 1 < s.size()) {
          item += s[++i];
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
        item += c;
      } else if (c == ',' || c == ']') {
        if (!item.empty()) items.push_back(item);
        item.clear();
        if (c == ']') break;
      }
    }
    std::sort(items.begin(), items.end());
    for (size_t j = 0; j < items.size(); j++) out += (j ? "," : "") + items[j];
    at = i;
  }
  return out + s.substr(std::min(at, s.size()));
}

// What differs between two sides by nature: identifiers, times, addresses, each side's names
// and the order of a container's environment.
std::string Normalised(std::string s, const std::string& name) {
  s = SortedEnvironments(s);
  static const base::Regexp kIds = base::Regexp::MustCompile("[0-9a-f]{12,64}");
  static const base::Regexp kTimes =
      base::Regexp::MustCompile(R"(\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(\.\d+)?( ?(Z|[+-]\d\d:?\d\d)( [A-Z]+)?)?)");
  static const base::Regexp kUnix = base::Regexp::MustCompile(R"re("(time|timeNano|Created)":\d+)re");
  // The engine's temporary files.
  static const base::Regexp kTemporary = base::Regexp::MustCompile(R"re((api_load\.tar|oci)\d+)re");
  static const base::Regexp kAddresses = base::Regexp::MustCompile(R"(\d+\.\d+\.\d+\.\d+(/\d+)?|cni-podman\d+)");
  s = base::ReplaceAll(s, name, "<name>");
  s = kIds.ReplaceAllLiteralString(s, "<id>");
  s = kTimes.ReplaceAllLiteralString(s, "<time>");
  s = kUnix.ReplaceAllLiteralString(s, "\"<time>\":0");
  s = kTemporary.ReplaceAllLiteralString(s, "<temporary>");
  return kAddresses.ReplaceAllLiteralString(s, "<address>");
}

std::string Tar(const std::string& dir, const std::string& file, const std::string& content) {
  fs::create_directories(dir + "/tar");
  std::ofstream(dir + "/tar/" + file) << content;
  base::Command tar("tar", {"--owner=0", "--group=0", "--mtime=@1700000000", "-C", dir + "/tar", "-cf", dir + "/" + file + ".tar",
                            file});
  EXPECT_FALSE(tar.Run());
  return readFile(dir + "/" + file + ".tar");
}

TEST_F(EnginePipeTest, TheEnginePipeAnswersAsTheEngineDoes) {
  startProduct();
  if (HasFatalFailure()) return;
  importBusybox();
  if (HasFatalFailure()) return;
  const std::string engine = engineSocket();
  ASSERT_FALSE(engine.empty()) << "no engine service in the VM";
  ASSERT_EQ(Read(rawExchange(engine, "GET /_ping HTTP/1.0\r\n\r\n", false)).body, "OK");

  const std::string image = "localhost/busybox:latest";
  const std::string small = Tar(dir_, "f.txt", "from the host\n");
  const std::string other = Tar(dir_, "g.txt", std::string(5000, 'g'));
  const std::string since = std::to_string(time(nullptr) - 1);
  const std::string run = R"({"Image":")" + image + R"(","Cmd":["sh","-c","echo hi; echo err 1>&2; sleep 60"],)" +
                          R"("HostConfig":{"NetworkMode":"none"}})";
  const std::vector<Exchange> table = {
      {.name = "ping", .method = "GET", .target = "/_ping"},
      {.name = "ping over HTTP/1.0", .method = "GET", .target = "/_ping", .version = "1.0"},
      {.name = "ping's head", .method = "HEAD", .target = "/_ping"},
      {.name = "version", .method = "GET", .target = "/v1.41/version"},
      {.name = "create", .method = "POST", .target = "/v1.41/containers/create?name={name}", .body = run, .capture = "id"},
      {.name = "create, a brace too many", .method = "POST", .target = "/v1.41/containers/create?name={name}b",
       .body = R"({"Image":")" + image + R"("}})"},
      {.name = "create, repeated keys and white space after", .method = "POST",
       .target = "/v1.41/containers/create?name={name}c",
       .body = R"({"Image":")" + image + R"(","HostConfig":{"NetworkMode":"none"},"HostConfig":{"Memory":8000000},)" +
               R"("Unknown":[1.5e3,-0]} )" + "\n"},
      {.name = "create, chunked", .method = "POST", .target = "/v1.41/containers/create?name={name}d",
       .body = R"({"Image":")" + image + R"("})", .chunked = true},
      {.name = "create, not JSON", .method = "POST", .target = "/v1.41/containers/create?name={name}e", .body = R"({"Image":)"},
      {.name = "create, no such image", .method = "POST", .target = "/v1.41/containers/create?name={name}f",
       .body = R"({"Image":"localhost/nothing:here"})"},
      {.name = "inspect", .method = "GET", .target = "/v1.41/containers/{name}/json"},
      {.name = "inspect, none", .method = "GET", .target = "/v1.41/containers/{name}z/json"},
      {.name = "inspect, none, HTTP/1.0", .method = "GET", .target = "/v1.41/containers/{name}z/json", .version = "1.0"},
      {.name = "start", .method = "POST", .target = "/v1.41/containers/{name}/start"},
      {.name = "start, none", .method = "POST", .target = "/v1.41/containers/{name}z/start"},
      {.name = "list, HTTP/1.0", .method = "GET", .target = "/v1.41/containers/json?filters=%7B%22name%22%3A%5B%22{name}%22%5D%7D",
       .version = "1.0"},
      {.name = "logs", .method = "GET", .target = "/v1.41/containers/{name}/logs?stdout=1&stderr=1"},
      {.name = "exec create", .method = "POST", .target = "/v1.41/containers/{name}/exec",
       .body = R"({"AttachStdout":true,"AttachStderr":true,"Cmd":["sh","-c","echo out; echo err 1>&2"]})", .capture = "exec"},
      {.name = "exec start", .method = "POST", .target = "/v1.41/exec/{exec}/start", .body = R"({"Detach":false,"Tty":false})"},
      {.name = "exec create again", .method = "POST", .target = "/v1.41/containers/{name}/exec",
       .body = R"({"AttachStdout":true,"Cmd":["echo","upgraded"]})", .capture = "exec"},
      {.name = "exec start, upgraded", .method = "POST", .target = "/v1.41/exec/{exec}/start",
       .body = R"({"Detach":false,"Tty":false})", .upgrade = true},
      {.name = "attach to the logs", .method = "POST",
       .target = "/v1.41/containers/{name}/attach?logs=1&stream=0&stdout=1&stderr=1", .upgrade = true},
      {.name = "archive upload, sized", .method = "PUT", .target = "/v1.41/containers/{name}/archive?path=/tmp", .body = small},
      {.name = "archive upload, chunked", .method = "PUT", .target = "/v1.41/containers/{name}/archive?path=/tmp",
       .body = other, .chunked = true},
      {.name = "archive stat", .method = "HEAD", .target = "/v1.41/containers/{name}/archive?path=/tmp/f.txt"},
      {.name = "archive download", .method = "GET", .target = "/v1.41/containers/{name}/archive?path=/tmp/g.txt"},
      {.name = "archive download, none", .method = "GET", .target = "/v1.41/containers/{name}/archive?path=/nothing"},
      {.name = "kill", .method = "POST", .target = "/v1.41/containers/{name}/kill"},
      {.name = "wait", .method = "POST", .target = "/v1.41/containers/{name}/wait"},
      {.name = "load, not an archive", .method = "POST", .target = "/v1.41/images/load", .body = "not an archive"},
      {.name = "load, not an archive, chunked", .method = "POST", .target = "/v1.41/images/load",
       .body = std::string(3000, 'x'), .chunked = true},
      {.name = "network create", .method = "POST", .target = "/v1.41/networks/create", .body = R"({"Name":"{name}-net"})"},
      {.name = "network create, again", .method = "POST", .target = "/v1.41/networks/create", .body = R"({"Name":"{name}-net"})"},
      {.name = "network inspect", .method = "GET", .target = "/v1.41/networks/{name}-net"},
      {.name = "network remove", .method = "DELETE", .target = "/v1.41/networks/{name}-net"},
      {.name = "volume create, a brace too many", .method = "POST", .target = "/v1.41/volumes/create",
       .body = R"({"Name":"{name}-vol","Options":{}}})"},
      {.name = "volume inspect", .method = "GET", .target = "/v1.41/volumes/{name}-vol"},
      {.name = "volume remove", .method = "DELETE", .target = "/v1.41/volumes/{name}-vol"},
      {.name = "volume inspect, none", .method = "GET", .target = "/v1.41/volumes/{name}-vol"},
      {.name = "events", .method = "GET",
       .target = "/v1.41/events?since=" + since + "&until={until}&filters=%7B%22container%22%3A%5B%22{name}%22%5D%7D"},
      {.name = "remove", .method = "DELETE", .target = "/v1.41/containers/{name}?force=1"},
  };

  struct Side {
    std::string socket;
    std::map<std::string, std::string> values;
    std::vector<Answer> answers;
  };
  Side sides[2] = {{engine, {{"name", "cmpe"}}, {}}, {socket_, {{"name", "cmpp"}}, {}}};
  for (Side& s : sides) {
    for (const Exchange& x : table) {
      if (x.name == "logs") {
        // The container has written both lines before they are read.
        await([&] { return base::Contains(send(s.socket, x, s.values), "err"); });
      }
      if (x.name == "events") s.values["until"] = std::to_string(time(nullptr) + 1);
      Answer a = Read(send(s.socket, x, s.values));
      if (!x.capture.empty()) {
        size_t at = a.body.find("\"Id\":\"");
        if (at != std::string::npos) s.values[x.capture] = a.body.substr(at + 6, a.body.find('"', at + 6) - at - 6);
      }
      s.answers.push_back(std::move(a));
    }
  }
  for (const char* n : {"b", "c", "d"}) {
    for (Side& s : sides) rawExchange(s.socket, "DELETE /v1.41/containers/" + s.values["name"] + n + "?force=1 HTTP/1.0\r\n\r\n", false);
  }

  for (size_t i = 0; i < table.size(); i++) {
    const Exchange& x = table[i];
    SCOPED_TRACE(x.name);
    Answer e = sides[0].answers[i], p = sides[1].answers[i];
    EXPECT_EQ(p.status, e.status);
    // Both sides frame alike: a length where the engine sends one, and each its own body's; the
    // lengths themselves differ where the bodies differ by nature (a temporary file's number, a
    // time in seconds), which Normalised sets aside below.
    EXPECT_EQ(p.headers.contains("Content-Length"), e.headers.contains("Content-Length"));
    for (Answer* a : {&e, &p}) {
      if (auto at = a->headers.find("Content-Length"); at != a->headers.end()) {
        if (x.method != "HEAD") {
          EXPECT_EQ(at->second, std::to_string(a->body.size()));
        }
        a->headers.erase(at);
      }
      // Each answer's own: the time it was made and the engine's request handle.
      a->headers.erase("Date");
      a->headers.erase("X-Reference-Id");
    }
    EXPECT_EQ(p.headers, e.headers);
    EXPECT_EQ(Normalised(p.body, sides[1].values["name"]), Normalised(e.body, sides[0].values["name"]));
  }
  stopProduct();
}

}  // namespace
}  // namespace norvak::producttest
