// What waking a sleeping thread costs on this machine: two threads pass a byte back and forth
// over two pipes, each round after a gap (10 ms by default, the ping interval of
// bench/tunnel-throughput), once with the threads on two CPUs and once on one. A user-space
// tunnel sleeps between packets on a quiet path, so each packet it hands on pays such a wake-up;
// the raw kernel path pays none. Prints the median round trip (two wake-ups) of each placement.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool PinTo(pthread_t thread, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

// Median round trip in microseconds with the caller on `caller_cpu` and the echoing thread on
// `echo_cpu`, or -1 when a pipe or the placement fails.
double MedianRoundTrip(int caller_cpu, int echo_cpu, int rounds, std::chrono::microseconds gap) {
  int to_echo[2];
  int from_echo[2];
  if (pipe(to_echo) != 0) return -1;
  if (pipe(from_echo) != 0) {
    close(to_echo[0]);
    close(to_echo[1]);
    return -1;
  }
  std::thread echo([&] {
    char byte;
    while (read(to_echo[0], &byte, 1) == 1) {
      if (write(from_echo[1], &byte, 1) != 1) break;
    }
  });
  bool placed = PinTo(echo.native_handle(), echo_cpu) && PinTo(pthread_self(), caller_cpu);
  std::vector<double> trips;
  for (int i = 0; placed && i < rounds; ++i) {
    std::this_thread::sleep_for(gap);
    char byte = 'x';
    auto start = Clock::now();
    if (write(to_echo[1], &byte, 1) != 1 || read(from_echo[0], &byte, 1) != 1) break;
    trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  close(to_echo[1]);  // ends the echo thread
  echo.join();
  close(to_echo[0]);
  close(from_echo[0]);
  close(from_echo[1]);
  if (trips.empty()) return -1;
  std::nth_element(trips.begin(), trips.begin() + trips.size() / 2, trips.end());
  return trips[trips.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  std::chrono::microseconds gap(argc > 2 ? std::atoi(argv[2]) : 10000);
  int cpus = static_cast<int>(std::thread::hardware_concurrency());
  if (rounds <= 0 || gap.count() < 0 || cpus < 1) {
    std::fprintf(stderr, "usage: %s [rounds > 0] [gap in microseconds]\n", argv[0]);
    return 2;
  }
  int other = cpus > 1 ? cpus - 1 : 0;
  double across = MedianRoundTrip(0, other, rounds, gap);
  double same = MedianRoundTrip(0, 0, rounds, gap);
  if (across < 0 || same < 0) {
    std::fprintf(stderr, "could not run the threads on CPUs 0 and %d\n", other);
    return 1;
  }
  std::printf("thread wake-up round trip after a %lld us gap, two CPUs: %8.1f us\n",
              static_cast<long long>(gap.count()), across);
  std::printf("thread wake-up round trip after a %lld us gap, one CPU:  %8.1f us\n",
              static_cast<long long>(gap.count()), same);
  return 0;
}
