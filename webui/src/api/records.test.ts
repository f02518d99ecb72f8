import { describe, expect, it } from "vitest";
import { switchedOn } from "./profileStatus";
import {
  toAgentStats,
  toInventoryEnvelope,
  toNode,
  toProfile,
  toProfiles,
  toSupportReceipt,
  toSystemInfo,
  toTokenAnswer,
  toUserConfig,
} from "./records";

describe("toProfile", () => {
  it("accepts the status words in either initial case", () => {
    expect(toProfile({ id: "p", name: "n", status: "noPeers" }).status).toBe("NoPeers");
    expect(toProfile({ id: "p", name: "n", status: "Up" }).status).toBe("Up");
  });
  it.each([
    ["an unknown status word", { id: "p", name: "n", status: "Sleeping" }],
    ["a missing id", { name: "n" }],
    ["a name that is no text", { id: "p", name: 7 }],
    ["no record", "p"],
  ])("refuses %s as a data error", (_what, value) => {
    expect(() => toProfile(value)).toThrow(expect.objectContaining({ code: "data_error" }));
  });
  it("sorts a list by name", () => {
    expect(
      toProfiles([
        { id: "b", name: "Office" },
        { id: "a", name: "Alpha" },
      ]).map((p) => p.id),
    ).toEqual(["a", "b"]);
  });
});

describe("switchedOn", () => {
  it.each([
    [{ status: "Activating" as const }, true],
    [{ status: "Degraded" as const }, true],
    [{ status: "Deactivating" as const, isActive: true }, false],
    [{ status: "NoUplink" as const }, false],
    [{ isActive: true }, true],
    [{ isUp: true }, true],
    [{ isActive: false, isUp: true }, false],
    [{}, false],
  ])("%o -> %s", (facts, on) => {
    expect(switchedOn(facts)).toBe(on);
  });
});

describe("the answer checks", () => {
  const target = {
    id: "t",
    name: "LAN",
    isSelected: false,
    canSelect: true,
    canQueryDevices: true,
    connectivityClasses: ["selectable"],
    effectiveStatus: "available",
    routes: [{ allowedIp: "10.0.0.0/24", trafficSelector: { protocol: "tcp", destinationPorts: ["443"] } }],
  };
  const inventory = {
    page: { offset: 0, limit: 200, total: 1, hasMore: false },
    data: {
      dstNodeId: "n1",
      destination: { type: "net", id: "lan", prefixes: ["10.0.0.0/24"] },
      scan: { state: "complete", coverage: "full", isStale: false },
      devices: [{ id: "d", address: "10.0.0.5", hostnames: ["nas.lan"], services: [{ protocol: "tcp", port: 22 }] }],
    },
  };
  const without = (record: Record<string, unknown>, key: string) => Object.fromEntries(Object.entries(record).filter(([k]) => k !== key));
  const withData = (data: Record<string, unknown>) => ({ ...inventory, data: { ...inventory.data, ...data } });
  const node = (connectivity: unknown) => ({ serial: "s", connectivity });

  interface Case {
    name: string;
    check: (value: unknown) => unknown;
    value: unknown;
    ok: boolean;
  }
  const cases: Case[] = [
    { name: "system info", check: toSystemInfo, value: { version: "1.2.3", multiUser: false }, ok: true },
    { name: "system info without version", check: toSystemInfo, value: { multiUser: true }, ok: false },
    { name: "system info with a text for multiUser", check: toSystemInfo, value: { version: "1", multiUser: "yes" }, ok: false },
    { name: "user config", check: toUserConfig, value: { launchPreset: { mode: "specificProfile", profileId: "p" } }, ok: true },
    {
      name: "user config with a null profile",
      check: toUserConfig,
      value: { launchPreset: { mode: "resumeLastActive", profileId: null } },
      ok: true,
    },
    { name: "user config of nothing", check: toUserConfig, value: {}, ok: true },
    { name: "user config whose preset has no mode", check: toUserConfig, value: { launchPreset: {} }, ok: false },
    { name: "user config whose preset is a text", check: toUserConfig, value: { launchPreset: "off" }, ok: false },
    { name: "user config as a list", check: toUserConfig, value: [], ok: false },
    { name: "agent stats", check: toAgentStats, value: { connectedPeers: 3, totalPeers: 4 }, ok: true },
    { name: "agent stats as text", check: toAgentStats, value: { connectedPeers: "3" }, ok: false },
    { name: "support receipt", check: toSupportReceipt, value: { id: "r1", sentAt: "2026-01-01T00:00:00Z" }, ok: true },
    { name: "support receipt without time", check: toSupportReceipt, value: { id: "r1" }, ok: false },
    { name: "token answer", check: toTokenAnswer, value: { accessToken: "a", refreshToken: "r", expiresIn: 600 }, ok: true },
    { name: "token answer without token", check: toTokenAnswer, value: { refreshToken: "r" }, ok: false },
    { name: "token answer with a text lifetime", check: toTokenAnswer, value: { accessToken: "a", expiresIn: "600" }, ok: false },
    { name: "inventory page", check: toInventoryEnvelope, value: inventory, ok: true },
    { name: "inventory without paging", check: toInventoryEnvelope, value: without(inventory, "page"), ok: false },
    {
      name: "inventory without prefixes",
      check: toInventoryEnvelope,
      value: withData({ destination: { type: "net", id: "lan" } }),
      ok: false,
    },
    { name: "inventory without scan", check: toInventoryEnvelope, value: withData({ scan: undefined }), ok: false },
    {
      name: "inventory device without services",
      check: toInventoryEnvelope,
      value: withData({ devices: [{ id: "d", address: "10.0.0.5" }] }),
      ok: false,
    },
    {
      name: "inventory service with a text port",
      check: toInventoryEnvelope,
      value: withData({ devices: [{ id: "d", address: "10.0.0.5", services: [{ protocol: "tcp", port: "22" }] }] }),
      ok: false,
    },
    { name: "node with targets", check: toNode, value: node({ targets: [target] }), ok: true },
    { name: "node with target references", check: toNode, value: node({ targetRefs: [without(target, "routes")] }), ok: true },
    { name: "node whose target has no status", check: toNode, value: node({ targets: [without(target, "effectiveStatus")] }), ok: false },
    {
      name: "node whose target has no classes",
      check: toNode,
      value: node({ targetRefs: [without(target, "connectivityClasses")] }),
      ok: false,
    },
    { name: "node whose targets are no list", check: toNode, value: node({ targets: target }), ok: false },
    {
      name: "node whose route ports are numbers",
      check: toNode,
      value: node({ targets: [{ ...target, routes: [{ allowedIp: "10.0.0.1", trafficSelector: { destinationPorts: [443] } }] }] }),
      ok: false,
    },
    { name: "node with no connectivity", check: toNode, value: node(null), ok: true },
    { name: "node whose name is a number", check: toNode, value: { serial: "s", name: 7 }, ok: false },
  ];
  it.each(cases)("$name", ({ check, value, ok }) => {
    if (ok) expect(() => check(value)).not.toThrow();
    else expect(() => check(value)).toThrow(expect.objectContaining({ code: "data_error" }));
  });
});
