// Checks ParseWriteCall against protobuf's own parse of the same bytes, and reads a buffer
// back: for the tests (the client's too) and the fuzz target.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/grpcfuse/server/wire.h"

namespace norvak::grpcfuse::server::testing {

// The bytes a buffer holds, its slices joined.
inline std::string Flat(const grpc::ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!bb.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// bytes cut into slices at cuts (offsets, in order); empty when ParseWriteCall answers as
// protobuf does, else what differs.
inline std::string DiffersFromProtobuf(std::string_view bytes, const std::vector<size_t>& cuts) {
  std::vector<grpc::Slice> slices;
  size_t at = 0;
  for (size_t cut : cuts) {
    if (cut < at || cut > bytes.size()) continue;
    slices.emplace_back(bytes.data() + at, cut - at);
    at = cut;
  }
  slices.emplace_back(bytes.data() + at, bytes.size() - at);
  grpc::ByteBuffer bb(slices.data(), slices.size());
  WriteCall call;
  const bool ok = ParseWriteCall(bb, &call);
  pb::WriteRequest want;
  const bool want_ok = want.ParseFromString(std::string(bytes));
  if (ok != want_ok) return want_ok ? "refused what protobuf parses" : "parsed what protobuf refuses";
  if (!ok) return "";
  std::string data;
  for (auto piece : call.data) data.append(piece);
  if (data.size() != call.size) return "pieces do not add up to the size";
  if (data != want.data()) return "data differs";
  if (call.fields.filedescriptor() != want.filedescriptor()) return "descriptor differs";
  if (call.fields.offset() != want.offset()) return "offset differs";
  if (!call.fields.data().empty()) return "data left in the fields";
  return "";
}

}  // namespace norvak::grpcfuse::server::testing
