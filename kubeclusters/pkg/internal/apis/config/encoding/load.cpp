/*
 * Turns a configuration file or YAML text into the internal Cluster. Parse checks kind and
 * version, decodes strictly, applies the public defaults and converts; Validate is not called on
 * the way.
 */
#include "kubeclusters/pkg/internal/apis/config/encoding/load.h"

#include "base/file.h"
#include "kubeclusters/pkg/apis/config/v1alpha4/decode.h"
#include "kubeclusters/pkg/errors/errors.h"

namespace norvak::kubeclusters::pkg::internal::apis::config::encoding {

base::Result<Cluster> Load(const std::string& path) {
  if (path.empty()) {
    Cluster c;
    // Unlike Parse, this path also fills in the cluster name.
    SetDefaultsCluster(c);
    return c;
  }
  auto raw = base::ReadFile(path);
  if (!raw.ok()) return errors::Wrap(raw.error(), "error reading file");
  return Parse(*raw);
}

base::Result<Cluster> Parse(const std::string& raw) {
  auto meta = v1alpha4::DecodeTypeMeta(raw);
  if (!meta.ok()) return errors::Wrap(meta.error(), "could not determine kind / apiVersion for config");
  // Checked before the strict decoding, so that another version is reported as such and not as an
  // unknown field.
  if (meta->APIVersion != v1alpha4::APIVersion) return errors::Errorf("unknown apiVersion: %s", meta->APIVersion);
  if (meta->Kind != v1alpha4::ClusterKind) {
    return errors::Errorf("unknown kind %s for apiVersion: %s", meta->Kind, meta->APIVersion);
  }
  auto cluster = v1alpha4::DecodeStrict(raw);
  if (!cluster.ok()) return errors::Wrap(cluster.error(), "unable to decode config");
  return V1Alpha4ToInternal(*cluster);
}

Cluster V1Alpha4ToInternal(v1alpha4::Cluster& in) {
  // Must come before the conversion, which copies the fields as they stand.
  v1alpha4::SetDefaultsCluster(in);
  return Convertv1alpha4(in);
}

}  // namespace norvak::kubeclusters::pkg::internal::apis::config::encoding
