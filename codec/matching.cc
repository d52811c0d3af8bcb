#include "codec/internal/matching.h"

#include <cassert>
#include <functional>
#include <utility>

namespace chatrpc::codec::internal {
namespace {

// Only fields whose names begin with an upper-case letter travel.
bool StartsUpper(std::string_view name) {
  return !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
}

// A description record read under its own id: the peer's layout is derived
// from this very declaration, so field i is local field i. The same for
// every stream, so made once for the process and kept out of the streams'
// tables. nullptr for any other local type.
const Plan* DescriptionRecordPlan(const LocalType& local) {
  static const auto* plans = [] {
    auto* made = new std::vector<std::pair<const LocalType*, Plan>>;
    for (const LocalType* t : DescriptionRecords()) {
      const RemoteType* rt = Predefined(t->fixedId);
      Plan plan;
      for (std::size_t i = 0; i < rt->fields.size(); ++i) {
        plan.fields.push_back(
            {&t->fields[i], rt->fields[i].id, t->fields[i].type->kind});
      }
      plan.matched = static_cast<int>(rt->fields.size());
      made->emplace_back(t, std::move(plan));
    }
    return made;
  }();
  for (const auto& [type, plan] : *plans) {
    if (type == &local) return &plan;
  }
  return nullptr;
}

}  // namespace

std::size_t Plan::Hash() const {
  std::size_t h = static_cast<std::size_t>(matched);
  for (const FieldPlan& f : fields) {
    h = (h ^ std::hash<const void*>()(f.local)) * 0x9e3779b97f4a7c15ULL;
    h = (h ^ static_cast<uint32_t>(f.remote)) * 0x9e3779b97f4a7c15ULL;
    h ^= h >> 29;
  }
  return h;
}

bool Matcher::Compatible(const LocalType& local, TypeId remote) const {
  const RemoteType* d =
      remote >= kFirstUserTypeId ? peer_.Find(remote) : nullptr;
  // Self-encoding must agree: Time reads only a type described as
  // self-encoded for this stream, and no plain type reads such a type.
  const bool dSelf = d != nullptr && d->alt == RemoteType::Alt::kSelf;
  if ((local.kind == Kind::kTime) != dSelf) return false;
  if (d != nullptr && (d->alt == RemoteType::Alt::kByteForm ||
                       d->alt == RemoteType::Alt::kTextForm)) {
    return false;
  }
  // Recursion descends the local type, which is finite and stops at records,
  // so it ends whatever the remote descriptions say.
  switch (local.kind) {
    case Kind::kTime:
      return true;
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kString:
    case Kind::kFloat:
    case Kind::kComplex:
    case Kind::kBytes:
    case Kind::kInterface:
      return remote == BasicTypeId(local.kind);
    case Kind::kList: {
      // A received list, or the one predefined list.
      const RemoteType* l = peer_.Find(remote);
      return l != nullptr && l->alt == RemoteType::Alt::kList &&
             Compatible(*local.elem, l->elem);
    }
    case Kind::kArray:
      return d != nullptr && d->alt == RemoteType::Alt::kArray &&
             d->length >= 0 &&
             static_cast<uint64_t>(d->length) == local.length &&
             Compatible(*local.elem, d->elem);
    case Kind::kMap:
      return d != nullptr && d->alt == RemoteType::Alt::kMap &&
             Compatible(*local.key, d->key) && Compatible(*local.elem, d->elem);
    case Kind::kOptional:
      return Compatible(*local.elem, remote);
    case Kind::kRecord:
      return true;  // fields are matched when a value is decoded
  }
  return false;
}

const Plan* Matcher::PlanFor(const LocalType& local, TypeId remote,
                             std::string* err) {
  if (local.fixedId != 0 && local.fixedId == remote) {
    const Plan* plan = DescriptionRecordPlan(local);
    assert(plan != nullptr);  // only the description records have fixed ids
    return plan;
  }
  const Key key{&local, remote};
  if (const Built* b = plans_.Find(key)) return b->plan.get();
  const RemoteType* rt = peer_.Find(remote);
  if (rt == nullptr) {
    *err = kUnknownTypeId;
    return nullptr;
  }
  if (rt->alt != RemoteType::Alt::kRecord) {
    *err = NotStructText(local.name);
    return nullptr;
  }
  Plan plan;
  plan.fields.resize(rt->fields.size());
  for (std::size_t i = 0; i < rt->fields.size(); ++i) {
    const RemoteField& rf = rt->fields[i];
    if (rf.name.empty()) {
      *err = "empty name for remote field of type " + rt->name;
      return nullptr;
    }
    plan.fields[i].remote = rf.id;
    if (!StartsUpper(rf.name)) continue;
    const LocalField* lf = nullptr;
    for (const LocalField& f : local.fields) {
      if (f.name == rf.name) lf = &f;
    }
    if (lf == nullptr) continue;
    if (!Compatible(*lf->type, rf.id)) {
      *err = "wrong type (" + lf->type->name + ") for received field " +
             rt->name + "." + rf.name;
      return nullptr;
    }
    plan.fields[i].local = lf;
    plan.fields[i].kind = lf->type->kind;
    ++plan.matched;
  }
  return plans_.Add(Built{key, Interned<Plan>::Of(std::move(plan))}).plan.get();
}

}  // namespace chatrpc::codec::internal
