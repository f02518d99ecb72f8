// The byte streams the UAPI text protocol runs over. The UAPI listener hands out UAPIConns (its
// unix-socket connections); the engine's Device::IpcHandle serves one, and its get and set
// operations take the reading or writing half alone, so they also run over in-memory text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/result.h"

namespace cv::wireguard::ipc {

class UAPIReader {
 public:
  virtual ~UAPIReader() = default;
  // Reads at most buf.size() bytes, blocking until at least one is there. 0 (with success) for
  // a non-empty buf means end of stream.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

class UAPIWriter {
 public:
  virtual ~UAPIWriter() = default;
  // Writes all of buf, or fails.
  virtual base::Error Write(std::span<const std::uint8_t> buf) = 0;
};

// One connection. Read and Write are called by one thread at a time (the handler's); Close may
// come from any thread, is idempotent and makes a pending Read or Write return (end of stream or
// an error).
class UAPIConn : public UAPIReader, public UAPIWriter {
 public:
  virtual void Close() = 0;
  // Whether the client is this very process (a control client dialled in process).
  virtual bool FromThisProcess() const { return false; }
};

}  // namespace cv::wireguard::ipc
