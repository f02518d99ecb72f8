// The program: the entry with the daemon's real parts.
#include <malloc.h>

#include "cmd/corvad/cmd/deps.h"
#include "cmd/corvad/entry.h"

int main(int argc, char** argv) {
  // glibc gives each of the daemon's threads an arena of its own, up to 8 per core, and an arena
  // keeps what its thread freed: at 1,000 peers the 64 arenas held 266 MB of which 35 MB were in
  // use. Two arenas reuse that memory; the data path allocates from its own pools, not malloc.
  mallopt(M_ARENA_MAX, 2);
  cv::corvad::RunEntry(argc, argv, cv::corvad::DefaultDeps());
}
