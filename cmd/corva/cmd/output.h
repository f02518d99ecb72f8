// Small output helpers every view shares.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/corva/cmd/command.h"
#include "cmd/corva/cmd/table.h"

namespace cv::corva {

// The text (cleaned: it may carry outside names) and a line break on the command's output.
base::Error WriteActionConfirmation(const Invocation& inv, std::string_view text);

// The text cleaned (it may carry outside names) with a line break.
std::string SanitizedLine(std::string_view text);

// JSON text with <, > and & written as \u003c, \u003e and \u0026.
std::string EscapeHTMLCharacters(const std::string& json);

// The table on the command's output, at its terminal's width.
base::Error WriteTable(const Writer& out, const Table& table);

// Appends the trimmed value ("value\tdescription" with a trimmed description) when it starts with
// prefix ignoring case and is not in seen yet.
void AppendCompletionValue(std::vector<std::string>& values, std::set<std::string>& seen,
                           std::string_view value, std::string_view description,
                           std::string_view prefix, bool trim_description = true);

}  // namespace cv::corva
