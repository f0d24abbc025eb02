// A frontend's outcome: one unnamed reference to a solved result or several named ones, with
// metadata for the exporters and attestations about the results. T is a pointer-like
// reference type whose empty value stands for no reference. A map that exists but is empty is
// not the same as none: the engine is told a map result then.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "buildengine/frontend/gateway/pb/gateway.pb.h"

namespace norvak::buildengine::frontend::gateway {

namespace fepb = tavro::craftmill::v1::frontend;

struct InTotoSubject {
  fepb::InTotoSubjectKind Kind = fepb::Self;
  std::string Name;
  std::vector<std::string> Digest;
};

struct InTotoAttestation {
  std::string PredicateType;
  std::vector<InTotoSubject> Subjects;
};

template <typename T>
struct Attestation {
  fepb::AttestationKind Kind = fepb::InToto;
  std::map<std::string, std::string> Metadata;
  T Ref{};
  std::string Path;
  // Content made in this process, which cannot cross the gateway.
  std::function<base::Result<std::string>()> ContentFunc;
  InTotoAttestation InToto;
};

template <typename T>
class Result {
 public:
  Result() = default;
  Result(const Result& o) : Ref(o.Ref), Refs(o.Refs), Metadata(o.Metadata), Attestations(o.Attestations) {}

  T Ref{};
  std::optional<std::map<std::string, T>> Refs;
  std::optional<std::map<std::string, std::string>> Metadata;
  std::optional<std::map<std::string, std::vector<Attestation<T>>>> Attestations;

  // No named reference and no unnamed one; metadata and attestations do not count.
  bool IsEmpty() const {
    std::lock_guard lock(mu_);
    if (Refs && !Refs->empty()) return false;
    return !Ref;
  }

  // Every present reference, attestations' included; all are visited, the first failure is
  // returned.
  base::Error EachRef(const std::function<base::Error(const T&)>& fn) const {
    base::Error first;
    auto visit = [&](const T& r) {
      if (!r) return;
      if (auto err = fn(r); err && !first) first = err;
    };
    visit(Ref);
    if (Refs) {
      for (const auto& [_, r] : *Refs) visit(r);
    }
    if (Attestations) {
      for (const auto& [_, list] : *Attestations) {
        for (const auto& a : list) visit(a.Ref);
      }
    }
    return first;
  }

  // Without a map the unnamed reference, whatever the name; with one, the name's entry, or the
  // only entry when there is one.
  std::pair<T, bool> FindRef(const std::string& name) const {
    std::lock_guard lock(mu_);
    if (!Refs) return {Ref, true};
    if (auto it = Refs->find(name); it != Refs->end()) return {it->second, true};
    if (Refs->size() == 1) return {Refs->begin()->second, true};
    return {T{}, false};
  }

  base::Result<T> SingleRef() const {
    std::lock_guard lock(mu_);
    if (Refs && !Ref) return base::Error::New("invalid map result");
    return Ref;
  }

  void SetRef(T ref) { Ref = std::move(ref); }

  void AddRef(const std::string& name, T ref) {
    std::lock_guard lock(mu_);
    if (!Refs) Refs.emplace();
    (*Refs)[name] = std::move(ref);
  }

  void AddMeta(const std::string& key, std::string value) {
    std::lock_guard lock(mu_);
    if (!Metadata) Metadata.emplace();
    (*Metadata)[key] = std::move(value);
  }

  void AddAttestation(const std::string& name, Attestation<T> a) {
    std::lock_guard lock(mu_);
    if (!Attestations) Attestations.emplace();
    (*Attestations)[name].push_back(std::move(a));
  }

  Result Clone() const { return Result(*this); }

 private:
  mutable std::mutex mu_;
};

template <typename T>
base::Result<Attestation<T>> AttestationFromPB(const fepb::Attestation* a) {
  if (!a) return base::Error::New("invalid nil attestation");
  Attestation<T> out;
  out.Kind = a->kind();
  out.Metadata = {a->metadata().begin(), a->metadata().end()};
  out.Path = a->path();
  out.InToto.PredicateType = a->intotopredicatetype();
  for (const auto& s : a->intotosubjects()) {
    out.InToto.Subjects.push_back({s.kind(), s.name(), {s.digest().begin(), s.digest().end()}});
  }
  return out;
}

template <typename T>
base::Result<fepb::Attestation> AttestationToPB(const Attestation<T>& a) {
  if (a.ContentFunc) return base::Error::New("attestation callback cannot be sent through gateway");
  fepb::Attestation out;
  out.set_kind(a.Kind);
  out.mutable_metadata()->insert(a.Metadata.begin(), a.Metadata.end());
  out.set_path(a.Path);
  out.set_intotopredicatetype(a.InToto.PredicateType);
  for (const auto& s : a.InToto.Subjects) {
    auto* x = out.add_intotosubjects();
    x->set_kind(s.Kind);
    x->set_name(s.Name);
    for (const auto& d : s.Digest) x->add_digest(d);
  }
  return out;
}

}  // namespace norvak::buildengine::frontend::gateway
