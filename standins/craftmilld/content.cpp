#include "standins/craftmilld/content.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "standins/craftmilld/content.grpc.pb.h"

namespace craftmilld {

namespace pb = containerd::services::content::v1;

std::string Sha256Digest(const std::string& bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  static const char* hex = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned char b : sum) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string DescriptorJSON(const std::string& mediaType, const std::string& bytes) {
  return "{\"mediaType\":\"" + mediaType + "\",\"digest\":\"" + Sha256Digest(bytes) +
         "\",\"size\":" + std::to_string(bytes.size()) + "}";
}

grpc::Status PutBlob(const std::shared_ptr<grpc::Channel>& session, const std::string& store,
                     const std::string& bytes) {
  auto stub = pb::Content::NewStub(session);
  grpc::ClientContext cc;
  cc.AddMetadata("craftmill-attachable-store-id", store);
  auto w = stub->Write(&cc);
  const std::string dgst = Sha256Digest(bytes);
  pb::WriteContentRequest req;
  req.set_ref("craftmilld-" + dgst);
  req.set_total(static_cast<int64_t>(bytes.size()));
  req.set_expected(dgst);
  pb::WriteContentResponse res;
  constexpr size_t kChunk = 1 << 20;
  size_t off = 0;
  do {
    const size_t n = std::min(kChunk, bytes.size() - off);
    req.set_action(off + n == bytes.size() ? pb::COMMIT : pb::WRITE);
    req.set_offset(static_cast<int64_t>(off));
    req.set_data(bytes.substr(off, n));
    if (!w->Write(req) || !w->Read(&res)) break;
    off += n;
  } while (off < bytes.size());
  w->WritesDone();
  auto st = w->Finish();
  if (st.error_code() == grpc::StatusCode::ALREADY_EXISTS) return grpc::Status::OK;
  if (st.ok() && res.digest() != dgst) {
    return grpc::Status(grpc::StatusCode::DATA_LOSS, "committed " + res.digest() + ", wrote " + dgst);
  }
  return st;
}

grpc::Status GetBlob(const std::shared_ptr<grpc::Channel>& session, const std::string& store,
                     const std::string& digest, std::string* out) {
  auto stub = pb::Content::NewStub(session);
  grpc::ClientContext cc;
  cc.AddMetadata("craftmill-attachable-store-id", store);
  pb::ReadContentRequest req;
  req.set_digest(digest);
  auto r = stub->Read(&cc, req);
  pb::ReadContentResponse msg;
  out->clear();
  while (r->Read(&msg)) *out += msg.data();
  auto st = r->Finish();
  if (st.ok() && Sha256Digest(*out) != digest) {
    return grpc::Status(grpc::StatusCode::DATA_LOSS, "read " + Sha256Digest(*out) + ", asked for " + digest);
  }
  return st;
}

}  // namespace craftmilld
