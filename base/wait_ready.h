// Waits for one file descriptor that the end of a context interrupts: the descriptor is polled
// together with an eventfd that the context's OnDone raises, so cancellation and the deadline
// both end the wait at once.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace cv::base {

// Waits until poll reports fd ready for events (POLLIN, POLLOUT) or ctx ends. Success when fd is
// ready, which includes an error or hang-up that the next read or write then reports; ctx.Err()
// once ctx has ended, also when fd is ready as well; a system error when the wait cannot be made
// (no eventfd, a descriptor that is not open).
Error WaitReady(const Context& ctx, int fd, short events);
// WaitReady for reading (POLLIN) and for writing (POLLOUT).
Error WaitReadable(const Context& ctx, int fd);
Error WaitWritable(const Context& ctx, int fd);

}  // namespace cv::base
