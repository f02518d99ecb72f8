// The one answer the runtime's Start waits for. The loop sends it; the first sent counts. An
// error noted on the way (the first) is the answer of a start that ends before it succeeds.
#pragma once

#include <utility>

#include "base/chan.h"
#include "base/error.h"

namespace cv::runtime {

class StartOutcome {
 public:
  StartOutcome() : answer_(base::MakeChan<base::Error>(1)) {}

  // On the loop: the answer, unless one was sent already.
  void Send(base::Error err) {
    if (sent_) return;
    sent_ = true;
    answer_->TrySend(std::move(err));
  }
  // On the loop: keeps err unless an error was noted before.
  void Note(const base::Error& err) {
    if (!noted_) noted_ = err;
  }
  const base::Error& Noted() const { return noted_; }
  // On Start's thread: waits for the answer.
  base::Error Wait() { return *answer_->Recv(); }

 private:
  const base::ChanPtr<base::Error> answer_;
  bool sent_ = false;
  base::Error noted_;
};

}  // namespace cv::runtime
