// The records of a build's progress as the engine streams it: vertices of the build graph,
// progress counters, log output and warnings, one batch per status response; and the way back
// into status responses, with large log output split over several.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "buildengine/api/services/control/control.pb.h"

namespace norvak::buildengine::client {

namespace controlpb = tavro::craftmill::v1;

// Byte data and nested messages point into the response the record came from, which the record
// keeps alive; neither side changes them afterwards.
struct Vertex {
  std::string Digest;
  std::vector<std::string> Inputs;
  std::string Name;
  std::optional<base::Time> Started;
  std::optional<base::Time> Completed;
  bool Cached = false;
  std::string Error;
  const pb::ProgressGroup* ProgressGroup = nullptr;
};

struct VertexStatus {
  std::string ID;
  std::string Vertex;
  std::string Name;
  int64_t Total = 0;
  int64_t Current = 0;
  base::Time Timestamp;
  std::optional<base::Time> Started;
  std::optional<base::Time> Completed;
};

struct VertexLog {
  std::string Vertex;
  int64_t Stream = 0;
  std::string_view Data;
  base::Time Timestamp;
};

struct VertexWarning {
  std::string Vertex;
  int64_t Level = 0;
  std::string_view Short;
  std::vector<std::string_view> Detail;
  std::string URL;
  const pb::SourceInfo* SourceInfo = nullptr;
  std::vector<const pb::Range*> Range;
};

struct SolveStatus {
  std::vector<std::shared_ptr<Vertex>> Vertexes;
  std::vector<std::shared_ptr<VertexStatus>> Statuses;
  std::vector<std::shared_ptr<VertexLog>> Logs;
  std::vector<std::shared_ptr<VertexWarning>> Warnings;
  // What the views above point into.
  std::shared_ptr<const controlpb::StatusResponse> source;

  // One or more responses; logs past 1 MiB in all go one per response after the first, each
  // response repeating the warnings. A split leaves in the record only what went after the
  // first response.
  std::vector<controlpb::StatusResponse> Marshal();
};

SolveStatus NewSolveStatus(std::shared_ptr<const controlpb::StatusResponse> resp);

std::optional<base::Time> timestampFromPB(const google::protobuf::Timestamp* ts);
void timestampToPB(const std::optional<base::Time>& t, google::protobuf::Timestamp* out);

// The encoded size of an empty log message: what each log adds beside its data.
size_t emptyLogVertexSize();

}  // namespace norvak::buildengine::client
