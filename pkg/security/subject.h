// Subject: one side of a policy, an entity of the manifest narrowed to an optional list of
// services (an empty list means every service of the entity). Type, ID and Name are the entity's
// type word, id and name (for a user both are the e-mail), read in the entity itself, and empty
// without one. Subjects are values; their entity and service records are shared between the
// policies derived from each other, so copying one copies no text.
#pragma once

#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "base/result.h"
#include "pkg/msg/request_security.h"
#include "pkg/security/entity.h"
#include "pkg/security/services.h"

namespace cv::security {

class Manifest;
class Subjects;

struct Subject {
  EntityRef entity;
  security::Services services;

  std::string_view Type() const;
  std::string_view ID() const;
  std::string_view Name() const;

  // A copy whose service list is the Clone of its own (absent when empty).
  Subject Clone() const;
  Subject CloneWithoutServices() const;
  Subject CloneWithServices(const security::Services& services) const;
  // The same entity with a present, empty service list.
  Subject RemoveServices() const;

  msg::ManifestSubject Export() const;
  // {"type", "name", "id", "services" when not empty}, services in list order.
  base::Json SecurityObject() const;
  // The entity's text form without services, else "%s://%s:%d" per service joined with ", ".
  std::string String() const;

  // Equal entities, service lists of one length, and each service of this subject equal to
  // some service of other. The test is one-sided: [A, A] equals [A, B], but not the reverse.
  bool Equal(const Subject& other) const;
  // Equal entities, and either other has no services, or this one has services and each of
  // them equals some service of other. A subject without services is covered only by one
  // without services.
  bool IsCoveredBy(const Subject& other) const;

  // Itself when it has no services, else one subject per service with that service alone.
  Subjects ExpandServices() const;
  // One subject per given entity whose own services are compatible with this subject's
  // restrictions (merged as MergeServiceRestrictions does); none when this subject's own
  // restrictions exclude its entity's services.
  Subjects ExpandWithEntities(const Entities& entities) const;
};

// The subject for entity with the given services.
Subject NewSubject(const EntityRef& entity, security::Services services);

// Looks the request's id up in the manifest's index of its type word ("net", "tag", "group",
// "node", "user" by e-mail, "zone") and builds the subject with one service per request
// service. Fails with "missing id for subject %s:%s", "unknown entity type %q in subject" or
// "unknown entity %s:%s in subject".
base::Result<Subject> ImportSubjectFromRequest(const msg::ManifestSubject& request,
                                               const Manifest& manifest);

}  // namespace cv::security
