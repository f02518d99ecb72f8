// Which profile ("corva") a command acts on, profile-name completion, the management commands
// and the join flow.
#pragma once

#include <string>

#include "base/result.h"
#include "cmd/corva/cmd/command.h"
#include "pkg/profiles/profshared/profile.h"

namespace cv::corva {

// The calling user's used profile; "no current corva; ..." when none is in use.
base::Result<profshared::Profile> GetCurrentProfile(const Invocation& inv);
// The profile with the exact ID, else the exact name; "corva %q not found: %w" otherwise, and
// at once, without a request, for a blank reference.
base::Result<profshared::Profile> ResolveProfile(const Invocation& inv,
                                                 const std::string& reference);
// The profile with that ID; "corva %q not found: %w" when there is none.
base::Result<profshared::Profile> GetCorvaByID(const Invocation& inv, const std::string& id);

Completions CompleteProfileName(Invocation& inv, const std::vector<std::string>& args,
                                const std::string& typed);

// The join view: the QR code and the wait until the node is registered.
base::Error RunJoinWithController(const Invocation& inv, const std::string& controller);

Command ListCommand();
Command RenameCommand();
Command DeleteCommand();
Command JoinCommand();
Command DownCommand();

}  // namespace cv::corva
