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
  return Subject{.entity = entity, .services = std::move(services)};
}

std::string_view Subject::Type() const {
  return entity ? std::string_view(entity->EntityType().String()) : std::string_view();
}

std::string_view Subject::ID() const { return entity ? entity->EntityID() : std::string_view(); }

std::string_view Subject::Name() const {
  return entity ? entity->EntityName() : std::string_view();
}

Subject Subject::Clone() const { return CloneWithServices(services); }

Subject Subject::CloneWithoutServices() const {
  Subject copy = *this;
  copy.services = security::Services();
  return copy;
}

Subject Subject::CloneWithServices(const security::Services& services) const {
  Subject copy = *this;
  copy.services = services.Clone();
  return copy;
}

Subject Subject::RemoveServices() const {
  Subject copy = *this;
  copy.services = security::Services::Present();
  return copy;
}

msg::ManifestSubject Subject::Export() const {
  msg::ManifestSubject out;
  out.type = Type();
  out.id = ID();
  out.name = Name();
  if (!services.empty()) {
    out.services.emplace();
    for (const ServiceRef& service : services) out.services->push_back(service->Export());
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
  for (const ServiceRef& service : this->services) services.push_back(service->SecurityObject());
  writer.OmitEmpty("services", services);
  return out;
}

std::string Subject::String() const {
  if (!entity) return {};
  if (services.empty()) return entity->String();
  std::string out;
  for (const ServiceRef& service : services) {
    if (!out.empty()) out += ", ";
    out += service->String(*entity);
  }
  return out;
}

bool Subject::Equal(const Subject& other) const {
  if (!SameEntityID(entity.get(), other.entity.get())) return false;
  if (services.size() != other.services.size()) return false;
  return AllServicesIn(services, other.services);
}

bool Subject::IsCoveredBy(const Subject& other) const {
  if (!SameEntityID(entity.get(), other.entity.get())) return false;
  if (other.services.empty()) return true;
  if (services.empty()) return false;
  return AllServicesIn(services, other.services);
}

Subjects Subject::ExpandServices() const {
  if (services.empty()) return Subjects{*this};
  Subjects out;
  out.reserve(services.size());
  for (const ServiceRef& service : services) {
    Subject one = *this;
    one.services = security::Services::Present({service});
    out.push_back(std::move(one));
  }
  return out;
}

Subjects Subject::ExpandWithEntities(const Entities& entities) const {
  Subjects out;
  const std::optional<security::Services> own =
      ServiceRestrictionsForEntity(this->entity.get(), services);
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
    entity = Lookup(manifest.networks_by_id(), request.id);
  } else if (request.type == kEntityTypeTag.String()) {
    entity = Lookup(manifest.tags_by_id(), request.id);
  } else if (request.type == kEntityTypeGroup.String()) {
    entity = Lookup(manifest.groups_by_id(), request.id);
  } else if (request.type == kEntityTypeNode.String()) {
    entity = Lookup(manifest.nodes_by_id(), request.id);
  } else if (request.type == kEntityTypeUser.String()) {
    entity = Lookup(manifest.users_by_email(), request.id);
  } else if (request.type == kEntityTypeZone.String()) {
    entity = Lookup(manifest.zones_by_id(), request.id);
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
