#include "common/pkg/protosupport/layout.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "common/pkg/protosupport/wire.h"

namespace norvak::protosupport {

using google::protobuf::FieldDescriptor;

std::string GoName(const std::string& name) {
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

int WireTypeOf(const FieldDescriptor& fd) {
  switch (fd.type()) {
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return kFixed64;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kBytes;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

const FieldInfo* Layout::Find(int number) const {
  if (number >= 0 && static_cast<size_t>(number) < dense.size()) return dense[static_cast<size_t>(number)];
  auto it = sparse.find(number);
  return it == sparse.end() ? nullptr : it->second;
}

namespace {

// The pointer fields of the Kubernetes-style records.
bool IsReference(std::string_view field) {
  static constexpr std::string_view kReferences[] = {
      "io.norvak.cadenza.pkg.apis.cadenza.v1alpha1.CloudEngineChange.Old",
      "io.norvak.cadenza.pkg.apis.cadenza.v1alpha1.CloudEngineChange.New",
      "k8s.io.apimachinery.pkg.apis.meta.v1.ObjectMeta.DeletionTimestamp",
      "k8s.io.apimachinery.pkg.apis.meta.v1.ObjectMeta.DeletionGracePeriodSeconds",
      "k8s.io.apimachinery.pkg.apis.meta.v1.ListMeta.RemainingItemCount",
      "k8s.io.apimachinery.pkg.apis.meta.v1.OwnerReference.Controller",
      "k8s.io.apimachinery.pkg.apis.meta.v1.OwnerReference.BlockOwnerDeletion",
  };
  for (std::string_view r : kReferences) {
    if (r == field) return true;
  }
  return false;
}

std::unique_ptr<Layout> Build(const google::protobuf::Descriptor* d) {
  auto layout = std::make_unique<Layout>();
  layout->descriptor = d;
  const std::string& package = d->file()->package();
  layout->illegal_tag_gives_whole_tag =
      package == "tavro.craftmill.v1.frontend" || package == "tavro.craftmill.v1.sourcepolicy";
  layout->drop_unknown = d->full_name() == "google.protobuf.Timestamp";
  layout->library_decoded = d->full_name() == "google.rpc.Status";
  layout->kubernetes = package == "io.norvak.cadenza.pkg.apis.cadenza.v1alpha1" ||
                       package == "k8s.io.apimachinery.pkg.apis.meta.v1" ||
                       package == "k8s.io.apimachinery.pkg.util.intstr";
  layout->kube_time = d->full_name() == "k8s.io.apimachinery.pkg.apis.meta.v1.Time";
  layout->int_or_string = d->full_name() == "k8s.io.apimachinery.pkg.util.intstr.IntOrString";
  if (layout->kubernetes) layout->drop_unknown = true;
  layout->fields.reserve(static_cast<size_t>(d->field_count()));
  int max_number = 0;
  for (int k = 0; k < d->field_count(); ++k) {
    const FieldDescriptor* fd = d->field(k);
    if (fd->type() == FieldDescriptor::TYPE_GROUP) {
      // No schema we carry uses groups (they do not exist in proto3).
      base::ThrowPanic(base::Errorf("protosupport: %s: group fields are not supported", fd->full_name()));
    }
    FieldInfo info;
    info.fd = fd;
    info.record_name = GoName(fd->name());
    info.wire_type = WireTypeOf(*fd);
    info.map = fd->is_map();
    info.packed = fd->is_packed();
    if (layout->kubernetes) {
      info.reference = IsReference(fd->full_name());
      const std::string& tag = fd->json_name();
      const size_t comma = tag.find(',');
      info.json_key = tag.substr(0, comma);
      if (comma != std::string::npos) {
        info.omitempty = tag.find(",omitempty", comma) != std::string::npos;
        info.json_inline = tag.find(",inline", comma) != std::string::npos;
      }
    }
    layout->fields.push_back(std::move(info));
    max_number = std::max(max_number, fd->number());
  }
  for (const FieldInfo& f : layout->fields) {
    if (f.fd->real_containing_oneof() == nullptr) layout->write_order.push_back(&f);
  }
  std::sort(layout->write_order.begin(), layout->write_order.end(),
            [](const FieldInfo* a, const FieldInfo* b) { return a->fd->number() < b->fd->number(); });
  for (int o = 0; o < d->real_oneof_decl_count(); ++o) {
    for (const FieldInfo& f : layout->fields) {
      if (f.fd->real_containing_oneof() == d->oneof_decl(o)) layout->write_order.push_back(&f);
    }
  }
  if (max_number <= 1024) {
    layout->dense.assign(static_cast<size_t>(max_number) + 1, nullptr);
    for (const FieldInfo& f : layout->fields) layout->dense[static_cast<size_t>(f.fd->number())] = &f;
  } else {
    for (const FieldInfo& f : layout->fields) layout->sparse.emplace(f.fd->number(), &f);
  }
  return layout;
}

}  // namespace

const Layout& LayoutOf(const google::protobuf::Descriptor* descriptor) {
  // Descriptors live as long as the process; each thread keeps its own index in front of the
  // shared one so that the hot paths take no lock.
  thread_local std::unordered_map<const google::protobuf::Descriptor*, const Layout*> local;
  if (auto it = local.find(descriptor); it != local.end()) return *it->second;
  static std::mutex mu;
  static base::NoDestructor<std::unordered_map<const google::protobuf::Descriptor*, std::unique_ptr<Layout>>> shared;
  const Layout* layout = nullptr;
  {
    std::lock_guard lock(mu);
    auto& slot = (*shared)[descriptor];
    if (!slot) slot = Build(descriptor);
    layout = slot.get();
  }
  local.emplace(descriptor, layout);
  return *layout;
}

}  // namespace norvak::protosupport
