import { describe, expect, it } from "vitest";
import { durationText, linkStatusKey, throughputText } from "./formats";

describe("durationText", () => {
  it.each([
    [0, ""],
    [1500, "1.5 s"],
    [12.34, "12.3 ms"],
    [0.21886, "218.9 µs"],
    [0.25, "250.0 µs"],
    [0.0005, "500.0 ns"],
  ])("%d ms -> %s", (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });
});

describe("throughputText", () => {
  it.each([
    [254, "254 bps"],
    [999, "999 bps"],
    [1000, "1.0 kbps"],
    [2_500_000, "2.5 Mbps"],
    [3_000_000_000, "3.0 gbps"],
  ])("%d -> %s", (bps, text) => {
    expect(throughputText(bps)).toBe(text);
  });
});

describe("linkStatusKey", () => {
  it.each([
    [{ effectiveLinkStatus: "up", linkStatus: "down" }, "link_up"],
    [{ linkStatus: "restricted" }, "link_restricted"],
    [{ effectiveLinkStatus: "timedOut" }, "link_timedOut"],
    [{ effectiveLinkStatus: "sideways" }, "link_unknown"],
    [{ nodeStatus: "offline" }, "node_offline"],
    [{}, "link_unknown"],
  ])("%o -> %s", (node, key) => {
    expect(linkStatusKey(node)).toBe(key);
  });
});
