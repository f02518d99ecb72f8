// The program: the entry with the daemon's real parts.
#include "cmd/corvad/cmd/deps.h"
#include "cmd/corvad/entry.h"

int main(int argc, char** argv) { cv::corvad::RunEntry(argc, argv, cv::corvad::DefaultDeps()); }
