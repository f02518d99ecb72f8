// Dialling a named pipe: on this platform connecting to a unix stream socket. A dialler can
// insist on the pipe's owner: the uid of the process that listens (SO_PEERCRED), which is what
// a client relies on before it sends secrets or trusts answers.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "wireguard/ipc/namedpipe/conn.h"

namespace cv::wireguard::namedpipe {

// How long DialTimeout waits when given a timeout of 0.
inline constexpr base::Duration kDefaultDialTimeout = std::chrono::seconds(2);

struct DialConfig {
  // The uid that must own the pipe; none for no check. Another owner fails the dial with
  // "open <path>: permission denied" (an ErrnoError EACCES) after the connection is closed.
  std::optional<uid_t> expected_owner;

  // Retries every 10 ms while the pipe's backlog is full; running out of time is ErrTimeout.
  base::Result<std::unique_ptr<Conn>> DialTimeout(std::string_view path,
                                                  base::Duration timeout) const;
  // As DialTimeout, until ctx ends (its Err()). Other failures are "open <path>: ..." errors.
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx,
                                                  std::string_view path) const;
};

}  // namespace cv::wireguard::namedpipe
