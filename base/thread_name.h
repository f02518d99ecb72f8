// Names the calling thread as tools show it (/proc/PID/task/TID/comm, top -H, gdb), so a
// process's threads can be told apart and counted by role.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cv::base {

// The kernel keeps at most this many characters of a thread name.
inline constexpr std::size_t kMaxThreadNameLength = 15;

// Names the calling thread; a longer name keeps its first kMaxThreadNameLength characters.
void SetThreadName(std::string_view name);
// The calling thread's name.
std::string ThreadName();

}  // namespace cv::base
