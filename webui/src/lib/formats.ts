// Value formats shared with the command-line client: latency and throughput rounded to one
// decimal in the unit that fits.

// A latency in milliseconds; 0 gives the empty text.
export function durationText(milliseconds: number): string {
  if (milliseconds === 0) return "";
  if (milliseconds >= 1000) return `${(milliseconds / 1000).toFixed(1)} s`;
  if (milliseconds >= 1) return `${milliseconds.toFixed(1)} ms`;
  const micros = milliseconds * 1000;
  if (micros >= 1) return `${micros.toFixed(1)} µs`;
  return `${(micros * 1000).toFixed(1)} ns`;
}

// A rate in bits per second.
export function throughputText(bitsPerSecond: number): string {
  if (bitsPerSecond < 1000) return `${Math.trunc(bitsPerSecond)} bps`;
  let value = bitsPerSecond / 1000;
  if (value < 1000) return `${value.toFixed(1)} kbps`;
  value /= 1000;
  if (value < 1000) return `${value.toFixed(1)} Mbps`;
  return `${(value / 1000).toFixed(1)} gbps`;
}

// The text key of a node's link state ("up", "restricted", ...), else of its node status.
const LINK_WORDS = ["up", "down", "broken", "offline", "standby", "timedOut", "activating", "restricted", "noSelection", "deactivating"];

export function linkStatusKey(node: {
  effectiveLinkStatus?: string | undefined;
  linkStatus?: string | undefined;
  nodeStatus?: string | undefined;
}): string {
  const link = node.effectiveLinkStatus || node.linkStatus;
  if (link) return LINK_WORDS.includes(link) ? `link_${link}` : "link_unknown";
  if (node.nodeStatus === "online" || node.nodeStatus === "offline") return `node_${node.nodeStatus}`;
  return "link_unknown";
}
