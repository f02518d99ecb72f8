// A scripted upstream for the nameserver stores' and validation's tests: replies by server and
// question, every exchange recorded in order.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/dnsmsg/message.h"
#include "pkg/dnsmsg/name.h"
#include "pkg/runtime/component/dns/records.h"
#include "pkg/runtime/component/dns/stages.h"

namespace cv::component::dns::testing {

inline dnsmsg::Record A(const std::string& name, const std::string& addr, std::uint32_t ttl = 60) {
  const base::Addr a = base::MustParseAddr(addr);
  return {name, a.Is4() ? dnsmsg::kDNSTypeA : dnsmsg::kDNSTypeAAAA, dnsmsg::kClassIN, ttl,
          dnsmsg::AddressRdata{a}};
}
inline dnsmsg::Record CNAME(const std::string& name, const std::string& target) {
  return {name, dnsmsg::kDNSTypeCNAME, dnsmsg::kClassIN, 60, dnsmsg::NameRdata{target}};
}

inline Nameserver Upstream(const std::string& addr, std::vector<std::string> match = {},
                           std::vector<base::Prefix> allowed = {}) {
  Nameserver ns;
  ns.addr = base::MustParseAddrPort(addr);
  ns.match_domains = std::move(match);
  ns.allowed_ips = std::move(allowed);
  return ns;
}

// What one upstream answers for one question.
struct Scripted {
  Scripted(std::uint16_t rcode = dnsmsg::kRcodeSuccess, std::vector<dnsmsg::Record> answer = {},
           std::vector<dnsmsg::Record> additional = {}, base::Error error = {}, bool silent = false)
      : rcode(rcode),
        answer(std::move(answer)),
        additional(std::move(additional)),
        error(std::move(error)),
        silent(silent) {}

  std::uint16_t rcode;
  std::vector<dnsmsg::Record> answer;
  std::vector<dnsmsg::Record> additional;
  base::Error error;
  bool silent;  // no reply, no error
};

class ScriptedUpstreams {
 public:
  // Name lower case with a final dot; type 0 stands for any type.
  void Set(const std::string& server, const std::string& name, std::uint16_t type, Scripted s) {
    std::lock_guard lock(mu_);
    script_[{server, name, type}] = std::move(s);
  }

  // "server name TYPE" per exchange, in order.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  NameserverExchange Exchange() {
    return [this](const base::Context&, const dnsmsg::Message& query, const Nameserver& ns) {
      const std::string server = ns.addr.String();
      const dnsmsg::Question& q = query.question.front();
      std::optional<Scripted> s;
      {
        std::lock_guard lock(mu_);
        calls_.push_back(server + " " + q.name + " " + dnsmsg::DNSTypeName(q.type));
        for (std::uint16_t t : {q.type, std::uint16_t{0}}) {
          if (auto it = script_.find({server, dnsmsg::CanonicalName(q.name), t});
              it != script_.end()) {
            s = it->second;
            break;
          }
        }
      }
      ExchangeResult r;
      r.label = NameserverLabel(ns);
      if (!s) {
        r.reply = dnsmsg::MakeReply(query);
        r.reply->header.rcode = dnsmsg::kRcodeNameError;
        return r;
      }
      if (s->error) {
        r.error = s->error;
        return r;
      }
      if (s->silent) return r;
      r.reply = dnsmsg::MakeReply(query);
      r.reply->header.rcode = s->rcode;
      r.reply->answer = s->answer;
      r.reply->additional = s->additional;
      return r;
    };
  }

 private:
  mutable std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::uint16_t>, Scripted> script_;
  std::vector<std::string> calls_;
};

}  // namespace cv::component::dns::testing
