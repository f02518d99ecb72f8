// The profile store of multi-user mode: one folder per profile in the subject's profiles
// folder, named by the profile id, with its record "profile.json" (ProfileDBO, keys in order,
// indented by two spaces, no final line feed). Each operation names the subject's Context;
// nothing is cached and no lock is taken (writes replace their file atomically). All file
// actions run as the subject (filestore's user files).
//
// A record counts only when its id is a valid profile id equal to its folder's name; any other
// folder is ignored with the warning "Ignoring profile folder %q of user %q: %v". An id handed in
// is checked before it becomes a path ("invalid profile id %q").
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "logging/logger.h"
#include "pkg/profiles/profshared/context.h"
#include "pkg/profiles/profshared/profile.h"

namespace cv::profstore {

inline constexpr char kProfileFile[] = "profile.json";
inline constexpr char kDefaultProfileName[] = "New Corva";
inline constexpr std::size_t kMaxProfileFileBytes = 64 * 1024;

class Store {
 public:
  Store();

  // Every record of the subject, standby ones included, in folder name order; a missing
  // profiles folder is an empty list.
  base::Result<std::vector<profshared::ProfileDBO>> List(const profshared::Context& ctx) const;
  // The record; the not-exist error when it cannot be read or decoded. An empty stored
  // controller reads as the configured one.
  base::Result<profshared::ProfileDBO> Get(const profshared::Context& ctx,
                                           const std::string& id) const;
  // A new record with a random id, its folder and "state" folder; the name (blank: "New
  // Corva") and controller (blank: the configured one) as given. Its times are zero.
  base::Result<profshared::ProfileDBO> Create(const profshared::Context& ctx,
                                              const std::string& name,
                                              const std::string& controller) const;
  base::Result<profshared::ProfileDBO> CreateStandby(const profshared::Context& ctx,
                                                     const std::string& controller) const;
  // Writes the record into its existing folder (stamping the times) and reads it back.
  base::Result<profshared::ProfileDBO> Update(const profshared::Context& ctx,
                                              profshared::ProfileDBO dbo) const;
  // The wanted name trimmed (blank: "New Corva") when no other regular record bears it, else
  // the first free "%s (%d)" from 2 on.
  base::Result<std::string> NextAvailableName(const profshared::Context& ctx,
                                              const std::string& wanted,
                                              const std::string& leave_out_id) const;
  // Removes the profile's folder and all in it; a missing folder is no error.
  base::Error Delete(const profshared::Context& ctx, const std::string& id) const;

 private:
  base::Result<profshared::ProfileDBO> CreateRecord(const profshared::Context& ctx,
                                                    profshared::ProfileDBO dbo) const;
  base::Error Write(const profshared::Context& ctx, const profshared::ProfileDBO& dbo,
                    bool create_folders) const;

  logging::Logger log_;
};

// The JSON text of "profile.json".
std::string EncodeProfileFile(const profshared::ProfileDBO& dbo);

}  // namespace cv::profstore
