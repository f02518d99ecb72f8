import { describe, expect, it } from "vitest";
import { inPrefix, portAllowed, validPort } from "./address";

describe("inPrefix", () => {
  it.each([
    ["10.0.0.5", "10.0.0.0/24", true],
    ["10.0.1.5", "10.0.0.0/24", false],
    ["10.0.0.5", "0.0.0.0/0", true],
    ["10.0.0.5", "10.0.0.5/32", true],
    ["fd00::5", "fd00::/64", true],
    ["fd00:0:0:1::5", "fd00::/64", false],
    ["fd00::5", "10.0.0.0/8", false],
    ["10.0.0.5", "fd00::/8", false],
    ["10.0.0.256", "10.0.0.0/24", false],
    ["10.0.0.5 ", "10.0.0.0/24", false],
    ["10.0.0.5", "10.0.0.0/33", false],
    ["fd00::5::1", "fd00::/16", false],
  ])("%s in %s: %s", (address, prefix, expected) => {
    expect(inPrefix(address, prefix)).toBe(expected);
  });
});

describe("validPort and portAllowed", () => {
  it("accepts 1 to 65535 in plain decimal", () => {
    expect(["1", "65535", "0", "65536", "080", "8a", ""].map(validPort)).toEqual([1, 65535, null, null, null, null, null]);
  });
  it("reads the policy's port ranges", () => {
    expect(portAllowed(8080, undefined)).toBe(true);
    expect(portAllowed(8080, ["80", "8000-8100"])).toBe(true);
    expect(portAllowed(443, ["80", "8000-8100"])).toBe(false);
  });
});
