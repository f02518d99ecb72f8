#include "pkg/security/subject.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/json_fields.h"
#include "base/strings.h"
#include "pkg/security/manifest.h"
#include "pkg/security/subjects.h"

namespace cv::security {
namespace {

bool ServiceIn(const ServiceRef& service, const Services& services) {
  return std::any_of(services.begin(), services.end(),
                     [&service](const ServiceRef& s) { return Services::Same(s, service); });
}

bool AllServicesIn(const Services& services, const Services& other) {
  return std::all_of(services.begin(), services.end(),
                     [&other](const ServiceRef& s) { return ServiceIn(s, other); });
}

template <class Index>
EntityRef Lookup(const Index& index, const std::string& key) {
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second->Ref();
}

}  // namespace

Subject NewSubject(const EntityRef& entity, security::Services services) {
  return Subject{.Entity = entity, .Services = std::move(services)};
}

std::string_view Subject::Type() const {
  return Entity ? std::string_view(Entity->EntityType().String()) : std::string_view();
}

std::string_view Subject::ID() const { return Entity ? Entity->EntityID() : std::string_view(); }

std::string_view Subject::Name() const {
  return Entity ? Entity->EntityName() : std::string_view();
}

Subject Subject::Clone() const { return CloneWithServices(Services); }

Subject Subject::CloneWithoutServices() const {
  Subject copy = *this;
  copy.Services = security::Services();
  return copy;
}

Subject Subject::CloneWithServices(const security::Services& services) const {
  Subject copy = *this;
  copy.Services = services.Clone();
  return copy;
}

Subject Subject::RemoveServices() const {
  Subject copy = *this;
  copy.Services = security::Services::Present();
  return copy;
}

msg::ManifestSubject Subject::Export() const {
  msg::ManifestSubject out;
  out.type = Type();
  out.id = ID();
  out.name = Name();
  if (!Services.empty()) {
    out.services.emplace();
    for (const ServiceRef& service : Services) out.services->push_back(service->Export());
  }
  return out;
}

base::Json Subject::SecurityObject() const {
  base::Json out;
  base::JsonWriter writer(out);
  writer.Field("type", Type());
  writer.Field("name", Name());
  writer.Field("id", ID());
  std::vector<base::Json> services;
  for (const ServiceRef& service : Services) services.push_back(service->SecurityObject());
  writer.OmitEmpty("services", services);
  return out;
}

std::string Subject::String() const {
  if (!Entity) return {};
  if (Services.empty()) return Entity->String();
  std::string out;
  for (const ServiceRef& service : Services) {
    if (!out.empty()) out += ", ";
    out += service->String(*Entity);
  }
  return out;
}

bool Subject::Equal(const Subject& other) const {
  if (!SameEntityID(Entity.get(), other.Entity.get())) return false;
  if (Services.size() != other.Services.size()) return false;
  return AllServicesIn(Services, other.Services);
}

bool Subject::IsCoveredBy(const Subject& other) const {
  if (!SameEntityID(Entity.get(), other.Entity.get())) return false;
  if (other.Services.empty()) return true;
  if (Services.empty()) return false;
  return AllServicesIn(Services, other.Services);
}

Subjects Subject::ExpandServices() const {
  if (Services.empty()) return Subjects{*this};
  Subjects out;
  out.reserve(Services.size());
  for (const ServiceRef& service : Services) {
    Subject one = *this;
    one.Services = security::Services::Present({service});
    out.push_back(std::move(one));
  }
  return out;
}

Subjects Subject::ExpandWithEntities(const Entities& entities) const {
  Subjects out;
  const std::optional<security::Services> own =
      ServiceRestrictionsForEntity(Entity.get(), Services);
  if (!own) return out;
  out.reserve(entities.size());
  for (const EntityRef& entity : entities) {
    std::optional<security::Services> merged =
        MergeServiceRestrictions(*own, OwnServicesOf(entity.get()));
    if (merged) out.push_back(NewSubject(entity, std::move(*merged)));
  }
  return out;
}

base::Result<Subject> ImportSubjectFromRequest(const msg::ManifestSubject& request,
                                               const Manifest& manifest) {
  if (request.id.empty()) {
    return base::Errorf("missing id for subject {}:{}", request.type, request.name);
  }
  EntityRef entity;
  if (request.type == kEntityTypeNetwork.String()) {
    entity = Lookup(manifest.NetworksByID, request.id);
  } else if (request.type == kEntityTypeTag.String()) {
    entity = Lookup(manifest.TagsByID, request.id);
  } else if (request.type == kEntityTypeGroup.String()) {
    entity = Lookup(manifest.GroupsByID, request.id);
  } else if (request.type == kEntityTypeNode.String()) {
    entity = Lookup(manifest.NodesByID, request.id);
  } else if (request.type == kEntityTypeUser.String()) {
    entity = Lookup(manifest.UsersByEmail, request.id);
  } else if (request.type == kEntityTypeZone.String()) {
    entity = Lookup(manifest.ZonesByID, request.id);
  } else {
    return base::Errorf("unknown entity type {} in subject", base::Quote(request.type));
  }
  if (!entity) return base::Errorf("unknown entity {}:{} in subject", request.type, request.id);
  security::Services services = security::Services::Present();
  if (request.services) {
    services.reserve(request.services->size());
    for (const msg::ManifestService& service : *request.services) {
      services.push_back(NewServiceFromRequest(service));
    }
  }
  return NewSubject(entity, std::move(services));
}

}  // namespace cv::security
