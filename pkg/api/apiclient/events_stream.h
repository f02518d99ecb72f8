// EventsStream: the open answer of an event stream. The caller reads the body until it ends and
// closes it; closing (or the end of the caller's context) unblocks a pending Read. Read and Close
// may be called from different threads.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace cv::apiclient {

class StreamBody;

class EventsStream {
 public:
  EventsStream(int status, std::map<std::string, std::string> headers,
               std::shared_ptr<StreamBody> body);
  EventsStream(EventsStream&&) noexcept;
  EventsStream& operator=(EventsStream&&) noexcept;
  ~EventsStream();  // closes the body

  int status() const { return status_; }
  // Header names in lower case.
  const std::map<std::string, std::string>& headers() const { return headers_; }

  // Blocks until bytes arrive and copies up to buffer.size() of them; 0 at the end of the
  // stream; an error when the connection fails, the stream is closed or the context ended.
  base::Result<std::size_t> Read(std::span<char> buffer);
  // Idempotent.
  void Close();

  const std::shared_ptr<StreamBody>& body() const { return body_; }

 private:
  int status_ = 0;
  std::map<std::string, std::string> headers_;
  std::shared_ptr<StreamBody> body_;
};

}  // namespace cv::apiclient
