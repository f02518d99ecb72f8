// How many CPUs the process's work may run on: the calling thread's affinity mask (which the
// threads it starts inherit), as taskset, cpusets and container CPU limits set it, rather than
// every CPU the machine has online. Sizes pools of threads that each keep a CPU busy.
#pragma once

namespace cv::base {

// The CPUs in the calling thread's affinity mask, at least 1; the machine's online CPUs when the
// mask cannot be read.
unsigned UsableCpuCount();

}  // namespace cv::base
