// `corva target`: list the current corva's connectivity targets and change its selection.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "cmd/corva/cmd/command.h"
#include "cmd/corva/cmd/target_views.h"

namespace cv::corva {

Command TargetCommand();

enum class TargetMutation { kSelect, kDeselect, kSet, kClear };

// The selection a mutation asks for, from the current one; usage errors name bad arguments.
base::Result<std::vector<std::string>> BuildTargetSelection(const TargetGroups& groups,
                                                            const std::vector<std::string>& current,
                                                            TargetMutation kind,
                                                            const std::vector<std::string>& args);

// The last occurrence of every ID, in their order: A, B, A, C gives B, A, C.
std::vector<std::string> CompactTargetIDsLast(const std::vector<std::string>& ids);

}  // namespace cv::corva
