// The scripted state of the stand-in build engine node the end-to-end tests build through: one
// worker and the progress of one build. Plain text, so that a test which cannot link the build
// engine's messages can hand it to a node too.
#pragma once

namespace norvak::buildengine::buildnodes {

inline constexpr const char* kState = R"({"info": {"package": "craftmill", "version": "v-node"},
  "workers": [{"ID": "w0"}],
  "status": {"build-1": {"responses": [
    {"vertexes": [{"digest": "sha256:aa", "name": "[1/2] FROM scratch", "started": "2026-01-01T00:00:00Z",
                   "completed": "2026-01-01T00:00:00.200Z", "cached": true}]},
    {"vertexes": [{"digest": "sha256:bb", "name": "[2/2] RUN cat /out/hello", "started": "2026-01-01T00:00:00.300Z"}],
     "logs": [{"vertex": "sha256:bb", "timestamp": "2026-01-01T00:00:00.500Z", "stream": 1, "msg": "aGkK"}]},
    {"vertexes": [{"digest": "sha256:bb", "name": "[2/2] RUN cat /out/hello", "started": "2026-01-01T00:00:00.300Z",
                   "completed": "2026-01-01T00:00:01Z"}]}]}}})";

}  // namespace norvak::buildengine::buildnodes
