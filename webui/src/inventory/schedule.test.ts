import { describe, expect, it } from "vitest";
import { nextRefreshDelay } from "./schedule";

const now = Date.parse("2026-01-01T12:00:00Z");
const ago = (minutes: number) => new Date(now - minutes * 60_000).toISOString();

describe("nextRefreshDelay", () => {
  it.each([
    ["after a failure", true, "net", { lastHostScanAt: ago(1) }, 60_000],
    ["no scan time known", false, "net", {}, 30_000],
    ["net: host scan plus 4.5 minutes", false, "net", { lastHostScanAt: ago(1) }, 3.5 * 60_000],
    ["node: service scan plus 29.5 minutes", false, "node", { lastServiceScanAt: ago(10), lastHostScanAt: ago(1) }, 19.5 * 60_000],
    ["net ignores the service scan", false, "net", { lastServiceScanAt: ago(1) }, 30_000],
    ["the due moment has passed", false, "net", { lastHostScanAt: ago(5) }, 30_000],
    ["an unreadable time", false, "node", { lastServiceScanAt: "soon" }, 30_000],
    ["another destination type", false, "host", { lastHostScanAt: ago(1) }, 30_000],
  ])("%s", (_name, failed, type, scan, delay) => {
    expect(nextRefreshDelay(now, failed, type, scan)).toBe(delay);
  });
});
