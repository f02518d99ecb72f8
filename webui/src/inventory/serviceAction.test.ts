import { describe, expect, it } from "vitest";
import { deviceHost, isDnsName, serviceAction } from "./serviceAction";

describe("serviceAction", () => {
  it.each([
    ["ssh on 22 by port", { address: "10.0.0.5" }, { protocol: "tcp", port: 22 }, { kind: "command", text: "ssh 10.0.0.5" }],
    [
      "ssh by name on another port",
      { address: "10.0.0.5" },
      { protocol: "tcp", port: 2222, name: "SSH" },
      { kind: "command", text: "ssh -p 2222 10.0.0.5" },
    ],
    [
      "host name for IPv4",
      { address: "10.0.0.5", hostnames: ["nas.lan"] },
      { protocol: "tcp", port: 443, uriScheme: "https" },
      { kind: "url", text: "https://nas.lan:443" },
    ],
    [
      "IPv6 bracketed in a URL",
      { address: "fd00::5", hostnames: ["nas.lan"] },
      { protocol: "tcp", port: 80, uriScheme: "http" },
      { kind: "url", text: "http://[fd00::5]:80" },
    ],
    ["IPv6 bracketed in a command", { address: "fd00::5" }, { protocol: "tcp", port: 22 }, { kind: "command", text: "ssh [fd00::5]" }],
    ["no scheme: endpoint", { address: "10.0.0.5" }, { protocol: "udp", port: 161 }, { kind: "endpoint", text: "10.0.0.5:161" }],
    [
      "scheme in upper case",
      { address: "10.0.0.5" },
      { protocol: "tcp", port: 3389, uriScheme: "RDP" },
      { kind: "url", text: "rdp://10.0.0.5:3389" },
    ],
  ])("%s", (_name, device, service, action) => {
    expect(serviceAction(device, service)).toEqual(action);
  });

  it("never carries a reported script scheme, shell text or control characters", () => {
    const device = { address: "10.0.0.5", hostnames: ["x; rm -rf ~", "a\nb", "$(reboot)"] };
    expect(serviceAction(device, { protocol: "tcp", port: 8080, uriScheme: "javascript:alert(1)//" })).toEqual({
      kind: "endpoint",
      text: "10.0.0.5:8080",
    });
    expect(serviceAction(device, { protocol: "tcp", port: 22 })).toEqual({ kind: "command", text: "ssh 10.0.0.5" });
    expect(serviceAction(device, { protocol: "tcp", port: 80, uriScheme: "data" })?.kind).toBe("endpoint");
  });

  it("offers nothing for an address that is not one", () => {
    expect(deviceHost({ address: "10.0.0.5; reboot" })).toBeNull();
    expect(deviceHost({ address: "fd00::1 x" })).toBeNull();
    expect(serviceAction({ address: "" }, { protocol: "tcp", port: 22 })).toBeNull();
  });
});

describe("isDnsName", () => {
  it.each([
    ["nas.lan", true],
    ["nas.lan.", true],
    ["printer-2", true],
    ["-bad.lan", false],
    ["bad-.lan", false],
    ["a..b", false],
    ["x; rm -rf ~", false],
    ["10.0.0.5", false],
    ["a".repeat(64) + ".lan", false],
    ["", false],
  ])("%s -> %s", (name, expected) => {
    expect(isDnsName(name)).toBe(expected);
  });
});
