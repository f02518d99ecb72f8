// The layer-4 gateway component "L4GW": holds the controller's signed port mappings at an
// external layer-4 gateway through its REST API, keeps each mapping's outcome in "l4gw.json" and
// reports them. Exists only when the l4gw setting is given.
//
// Threads: every operation runs on the component's loop, gateway requests included (each within
// its limit); nothing else touches the gateway or the state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/component/factory.h"
#include "pkg/runtime/component/l4gw/gateway.h"
#include "pkg/runtime/component/l4gw/state.h"

namespace cv::component::l4gw {

// Makes the gateway client of one started period from the base URL (the setting with
// "/api/v1") and the API key.
using NewGatewayFunc =
    std::function<std::unique_ptr<Gateway>(const std::string& api_url, const std::string& key)>;

class Component final : public ComponentBase<l4gw::State> {
 public:
  // cv::component::Component.
  void GetReport(msg::Report& report) override;
  base::Error Start() override;
  void Stop() override;
  void Update(const msg::Request& request) override;

 private:
  template <class C, class... Args>
  friend std::shared_ptr<C> cv::component::MakeComponent(Args&&... args);

  Component(std::shared_ptr<runshared::Context> context, NewGatewayFunc new_gateway);

  base::Result<std::unique_ptr<Gateway>> CreateGateway();
  base::Error DetectPublicIP();
  // Clears the gateway and adds the stored active mappings again.
  std::vector<PortMappingState> SetPortMappings(const l4gw::State& state);
  void ClearPortMappings();
  // Whether the requested list differs from the stored one; rebuilds the list when it does.
  bool HandlePortMappingUpdate(const msg::NullableList<msg::PortMappingRequest>& requested,
                               l4gw::State& state);
  std::vector<PortMappingState> HandlePortMappingChanges(
      const std::vector<msg::PortMappingRequest>& requested,
      const std::vector<PortMappingState>& stored, const std::string& address);
  PortMappingStatus AddPortMapping(const std::string& address,
                                   const msg::PortMappingRequest& mapping);
  PortMappingStatus RemovePortMapping(const PortMappingState& mapping);

  const NewGatewayFunc new_gateway_;
  std::unique_ptr<Gateway> gateway_;  // between Start and Stop
};

// The component over the REST gateway; new_gateway replaces it in tests.
std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context,
                                        NewGatewayFunc new_gateway = {});

// Registers "L4GW" with no predecessors; it makes no component when the l4gw setting is empty.
base::Error Register(FactoryList& factories);

}  // namespace cv::component::l4gw
