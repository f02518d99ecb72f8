// The steps of a trace, assembled from what the resolution recorded: the steps each resolver
// of the chain took, in chain order, and the traces relay nodes returned with their answers,
// in arrival order. These inputs are in-process records; the relays' wire form belongs to the
// DNS service.
#pragma once

#include <string>
#include <vector>

#include "pkg/runtime/runshared/diagnostics/dns_display.h"
#include "pkg/runtime/runshared/diagnostics/dns_trace.h"

namespace cv::runshared {

// One step a resolver recorded; an empty outcome reads "observed".
struct DNSRecordedStep {
  std::string stage;
  std::string outcome;
  std::string endpoint;
  std::string relay_node_id;
  std::string network_id;
  std::string detail;
};

// One resolver of the chain with its steps.
struct DNSResolverTrace {
  std::string source;  // empty reads "any"
  std::string implementation;
  std::vector<DNSRecordedStep> steps;
};

// An address of an answer the relay accepted, with the destination network of the relay's
// authorised routes it lies in (empty when none).
struct DNSAnswerAddress {
  std::string address;
  std::string network_id;
};

// One LAN resolver the relay asked.
struct DNSRelayLanStep {
  std::string outcome;
  std::string endpoint;  // "ns" for the relay's own upstream selection
  std::string detail;
  std::vector<DNSAnswerAddress> answer_addresses;
};

// What one relay node returned about its part of the resolution.
struct DNSRelayTrace {
  std::string relay_node_id;
  std::string endpoint;           // the relay's DNS endpoint the query went to
  std::string network_id;         // the relay's network
  std::string resolver_source;    // the source of the resolver that forwarded the query
  bool transport_failed = false;  // no answer came back: no steps
  bool has_metadata = true;       // false: the answer carried no trace
  bool complete = true;           // false: marked incomplete or truncated
  std::string policy_outcome;     // "authorized" or the refusal or failure reason
  std::vector<DNSRelayLanStep> lan_steps;
};

struct DNSTraceSteps {
  std::vector<DNSTraceStep> steps;
  bool complete = true;               // every relay trace had metadata and was complete
  std::vector<std::string> warnings;  // one per relay trace at fault, in arrival order
};

// A "fallback" step before every resolver after the first; an "upstream-selection" step before
// every "remote-relay" step, which takes the first unmatched relay trace of its relay node and
// endpoint and is followed by that trace's "relay-policy", "lan-dns" and "answer-policy" steps
// ("rejected" last after an "out-of-policy" remote-relay); unmatched relay traces last. names
// gives the display names; requester_name is this node's.
DNSTraceSteps AssembleDNSTraceSteps(const std::vector<DNSResolverTrace>& resolvers,
                                    const std::vector<DNSRelayTrace>& relays,
                                    const DNSDisplayNames& names,
                                    const std::string& requester_name);

}  // namespace cv::runshared
