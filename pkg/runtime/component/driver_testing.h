// Driving one component in a test the way the Registry does: bound to a notice queue of its
// own (the saves it announced can be counted), each post waited for.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"
#include "pkg/msg/report.h"
#include "pkg/msg/request.h"
#include "pkg/msg/status.h"
#include "pkg/runtime/component/component.h"
#include "pkg/runtime/component/events.h"
#include "pkg/uplink/rpc.h"

namespace cv::component::testing {

class Driver {
 public:
  // outbox: where the component's own calls go (none: calls fail as offline).
  explicit Driver(std::shared_ptr<ComponentAsync> component,
                  base::ChanPtr<uplink::RPCAction> outbox = nullptr)
      : component_(std::move(component)), notices_(base::MakeChan<std::string>(4096)) {
    component_->Init({notices_,
                      std::move(outbox),
                      [](std::string_view) { return base::Error(); },
                      [](std::string_view) { return base::Error(); },
                      {}});
  }
  ~Driver() { component_->CleanupAsync(); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  void Update(msg::Request request) {
    auto done = std::make_shared<Completion>(1);
    component_->UpdateAsync(std::make_shared<const msg::Request>(std::move(request)), done);
    done->Wait();
  }
  // Runs GetReport on report and returns it.
  msg::Report Report(msg::Report report = {}) {
    auto collection = std::make_shared<ReportCollection>();
    collection->document = std::move(report);
    auto done = std::make_shared<Completion>(1);
    component_->GetReportAsync(collection, done);
    done->Wait();
    return collection->document;
  }
  msg::Status Status() {
    auto collection = std::make_shared<StatusCollection>();
    auto done = std::make_shared<Completion>(1);
    component_->GetStatusAsync(collection, done);
    done->Wait();
    return collection->document;
  }
  // The saves announced since the last call.
  std::size_t Saves() {
    std::size_t n = 0;
    while (notices_->TryRecv()) ++n;
    return n;
  }

 private:
  std::shared_ptr<ComponentAsync> component_;
  base::ChanPtr<std::string> notices_;
};

}  // namespace cv::component::testing
