// The debug component "Debug": the controller's test switch "preventDirectLink". While it is on,
// an nftables table "prevent_direct_link" (family inet, chain "input" on the input hook) drops
// inbound UDP to the overlay port, so that peers cannot reach the node directly and its tunnels
// fall back to relays. "nft" is looked up with spawn::LookPath before each use; where it is
// missing or refused the switch keeps its value. The stored switch is the last one applied:
// Start applies it again, Stop removes the table and leaves it stored. Everything, nft runs
// included (each ended after 30 s), happens on the component's loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/component/factory.h"

namespace cv::component::debug {

inline constexpr std::string_view kNftProgram = "nft";
inline constexpr std::string_view kTableName = "prevent_direct_link";
inline constexpr base::Duration kNftLimit = std::chrono::seconds(30);

struct State {
  bool prevent_direct_link = false;  // "preventDirectLink"

  friend bool operator==(const State&, const State&) = default;
};
void to_json(base::Json& j, const State& v);
void from_json(const base::Json& j, State& v);

class Component final : public ComponentBase<State> {
 public:
  // cv::component::Component.
  void GetReport(msg::Report& report) override;
  base::Error Start() override;
  void Stop() override;
  void Update(const msg::Request& request) override;

 private:
  template <class C, class... Args>
  friend std::shared_ptr<C> cv::component::MakeComponent(Args&&... args);

  Component(std::shared_ptr<runshared::Context> context, std::string search_path);

  // Switches from current to wanted; the value that holds afterwards.
  bool PreventDirectLink(bool current, bool wanted);
  base::Error RemoveTable(const std::string& nft);
  // Runs nft with args; logs "error executing command: %s" on failure.
  base::Error RunNft(const std::string& nft, std::vector<std::string> args);
  std::uint16_t OverlayPort() const;

  const std::string search_path_;
};

// search_path: where "nft" is looked up (the process's PATH for the daemon).
std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context,
                                        std::string search_path);

// Registers "Debug" with no predecessors, over the process's PATH.
base::Error Register(FactoryList& factories);

}  // namespace cv::component::debug
