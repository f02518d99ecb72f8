// The fixed errors of the peer transports, compared by identity (Is), also when wrapped.
#pragma once

#include "base/error.h"

namespace cv::transport {

extern const base::Error ErrNotOpen;            // "not open"
extern const base::Error ErrAlreadyOpen;        // "already open"
extern const base::Error ErrAlreadyExists;      // "already exists"
extern const base::Error ErrPortInUse;          // "port is already in use"
extern const base::Error ErrNoDirectPath;       // "no direct path available"
extern const base::Error ErrRelayClientClosed;  // "relay client is closed"
extern const base::Error ErrNoRelayPath;        // "no relay path available"

}  // namespace cv::transport
