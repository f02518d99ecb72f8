// How a receiver's own thread takes over the reading of the sockets that deliver to it: a
// transport attaches each socket as a ReadSource to the receiver's ReadHost, stops reading it
// itself, and the host waits for the source's file and calls ReadReady, which dispatches what it
// read as the transport's own reader would (STUN to its handlers, datagrams to their receivers).
// Detaching gives the reading back to the transport.
//
// Threads: Attach and Detach come from any thread and never call the source; ReadReady is
// called by one thread at a time.
#pragma once

#include <memory>

namespace cv::transport {

class ReadSource {
 public:
  virtual ~ReadSource() = default;
  // Readable (level-triggered) while datagrams wait; valid until the source is detached.
  virtual int File() const = 0;
  // One read of what waits and its dispatch, without waiting; nothing once the source is closed.
  // True when the read left datagrams behind that the next call hands out although the file may
  // not show them: the host calls again without waiting on the file.
  virtual bool ReadReady() = 0;
};

class ReadHost {
 public:
  virtual ~ReadHost() = default;
  // False when the host takes no sources (it is closed): the transport goes on reading.
  virtual bool Attach(std::shared_ptr<ReadSource> source) = 0;
  // Once it returns, the host no longer waits on the source's file; a ReadReady under way may
  // still finish.
  virtual void Detach(const ReadSource* source) = 0;
};

}  // namespace cv::transport
