// A fake agent for the tray's tests: answers from fields the test sets, records every call, and
// hands out event streams and node subscriptions that the test feeds.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "desktop/internal/agent/agent_client.h"
#include "pkg/runtime/node_events.h"

namespace cv::tray::testing {

// A stream body fed by the test: Read blocks until text comes, the test ends it or Close.
class FakeStream final : public agent::StreamReader {
 public:
  base::Result<std::size_t> Read(std::span<char> buffer) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !chunks_.empty() || ended_ || closed_; });
    if (closed_) return base::Error::New("use of closed network connection");
    if (chunks_.empty()) return std::size_t{0};
    std::string& chunk = chunks_.front();
    const std::size_t n = std::min(buffer.size(), chunk.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    chunk.erase(0, n);
    if (chunk.empty()) chunks_.pop_front();
    return n;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void Write(std::string text) {
    std::lock_guard lock(mu_);
    chunks_.push_back(std::move(text));
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool ended_ = false, closed_ = false;
};

class FakeAgent final : public agent::AgentClient {
 public:
  struct Subscription {
    std::string profile_id;
    base::ChanPtr<events::Event> events;
    std::shared_ptr<bool> cancelled;
  };

  // What the agent answers; guarded by mu.
  std::mutex mu;
  runshared::RuntimeInfo info{"Down", "", ""};
  std::vector<profshared::ProfileBrief> profiles;
  std::map<std::string, profshared::Profile> full;
  runshared::AgentStats stats;
  runshared::Nodes nodes;
  base::Error fail_all;  // every call fails with it when set

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls_;
  }
  void WaitForCall(const std::string& call) {
    std::unique_lock lock(mu);
    cv_.wait(lock, [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }
  std::shared_ptr<FakeStream> WaitForStream(std::size_t n) {
    std::unique_lock lock(mu);
    cv_.wait(lock, [&] { return streams_.size() >= n; });
    return streams_[n - 1];
  }
  Subscription WaitForSubscription(std::size_t n) {
    std::unique_lock lock(mu);
    cv_.wait(lock, [&] { return subscriptions_.size() >= n; });
    return subscriptions_[n - 1];
  }

  base::Result<runshared::RuntimeInfo> GetAgentInfo(const base::Context&) override {
    std::lock_guard lock(mu);
    if (base::Error err = Call("GetAgentInfo")) return err;
    return info;
  }
  base::Result<runshared::AgentStats> GetAgentStats(const base::Context&) override {
    std::lock_guard lock(mu);
    if (base::Error err = Call("GetAgentStats")) return err;
    return stats;
  }
  base::Result<std::vector<profshared::ProfileBrief>> ListProfiles(const base::Context&) override {
    std::lock_guard lock(mu);
    if (base::Error err = Call("ListProfiles")) return err;
    return profiles;
  }
  base::Result<profshared::Profile> GetProfile(const base::Context&,
                                               const std::string& id) override {
    std::lock_guard lock(mu);
    if (base::Error err = Call("GetProfile " + id)) return err;
    auto it = full.find(id);
    if (it == full.end()) return base::Error::New("profile not found");
    return it->second;
  }
  base::Result<profshared::Profile> GetUsedProfile(const base::Context&) override {
    std::lock_guard lock(mu);
    if (base::Error err = Call("GetUsedProfile")) return err;
    for (const auto& p : profiles) {
      if (p.is_in_use) return full[p.id];
    }
    return base::Error::New("no used profile");
  }
  base::Error ActivateProfile(const base::Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    return Call("ActivateProfile " + id);
  }
  base::Error DeactivateProfile(const base::Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    return Call("DeactivateProfile " + id);
  }
  base::Error RunUserStartupLifecycle(const base::Context&) override {
    std::lock_guard lock(mu);
    return Call("RunUserStartupLifecycle");
  }
  base::Error RunUserShutdownLifecycle(const base::Context&) override {
    std::lock_guard lock(mu);
    return Call("RunUserShutdownLifecycle");
  }
  base::Result<std::unique_ptr<agent::StreamReader>> OpenEventsStream(
      const base::Context&, const std::string& path) override {
    std::lock_guard lock(mu);
    if (base::Error err = Call("OpenEventsStream " + path)) return err;
    auto stream = std::make_shared<FakeStream>();
    streams_.push_back(stream);
    cv_.notify_all();
    return std::unique_ptr<agent::StreamReader>(std::make_unique<SharedStream>(stream));
  }
  base::Result<runtime::NodeEventSubscription> SubscribeProfileEvents(
      const base::Context&, const std::string& profile_id) override {
    std::lock_guard lock(mu);
    if (base::Error err = Call("SubscribeProfileEvents " + profile_id)) return err;
    Subscription sub{profile_id, base::MakeChan<events::Event>(16), std::make_shared<bool>(false)};
    subscriptions_.push_back(sub);
    cv_.notify_all();
    return runtime::NodeEventSubscription{sub.events, [this, sub] {
                                            std::lock_guard lock(mu);
                                            *sub.cancelled = true;
                                            sub.events->Close();
                                          }};
  }
  base::Result<runshared::Nodes> GetProfileAllNodes(const base::Context&,
                                                    const std::string& id) override {
    std::lock_guard lock(mu);
    if (base::Error err = Call("GetProfileAllNodes " + id)) return err;
    return nodes;
  }
  base::Result<runshared::Node> GetProfileNode(const base::Context&, const std::string& id,
                                               const std::string& serial) override {
    std::lock_guard lock(mu);
    if (base::Error err = Call("GetProfileNode " + id + " " + serial)) return err;
    for (const auto& n : nodes) {
      if (n.serial == serial) return n;
    }
    return base::Error::New("node not found");
  }
  base::Result<runshared::Node> ReplaceProfileNodeConnectivityTargets(
      const base::Context&, const std::string& id, const std::string& serial,
      const runshared::NodeConnectivityTargetUpdate& update) override {
    std::lock_guard lock(mu);
    std::string ids;
    for (const auto& t : update.selected_target_ids) ids += "," + t;
    if (base::Error err = Call("Replace " + id + " " + serial + " [" + ids + "]")) return err;
    for (auto& n : nodes) {
      if (n.serial == serial) {
        n.connectivity->summary.is_selected = !update.selected_target_ids.empty();
        return n;
      }
    }
    return base::Error::New("node not found");
  }
  void Close() override {
    std::lock_guard lock(mu);
    calls_.push_back("Close");
    cv_.notify_all();
  }

 private:
  // A stream handed out; the test keeps the shared one.
  class SharedStream final : public agent::StreamReader {
   public:
    explicit SharedStream(std::shared_ptr<FakeStream> s) : s_(std::move(s)) {}
    base::Result<std::size_t> Read(std::span<char> buffer) override { return s_->Read(buffer); }
    void Close() override { s_->Close(); }

   private:
    std::shared_ptr<FakeStream> s_;
  };

  base::Error Call(const std::string& call) {
    calls_.push_back(call);
    cv_.notify_all();
    return fail_all;
  }

  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace cv::tray::testing
