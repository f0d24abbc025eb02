// The node's side of a client session's content service: blobs written into and read from the
// store that the session offers under an identifier ("export", "local:<folder>", "oci:<name>").
#pragma once

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

namespace craftmilld {

std::string Sha256Digest(const std::string& bytes);
std::string Base64(const std::string& bytes);

// The JSON of a content descriptor.
std::string DescriptorJSON(const std::string& mediaType, const std::string& bytes);

// Writes bytes as one blob into the store, resuming nothing; a blob already there is no error.
grpc::Status PutBlob(const std::shared_ptr<grpc::Channel>& session, const std::string& store,
                     const std::string& bytes);
// The whole blob, checked against its digest.
grpc::Status GetBlob(const std::shared_ptr<grpc::Channel>& session, const std::string& store,
                     const std::string& digest, std::string* out);

}  // namespace craftmilld
