import { describe, expect, it } from "vitest";
import { switchedOn } from "./profileStatus";
import { toProfile, toProfiles } from "./records";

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
