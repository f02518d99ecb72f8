// The one action the inventory offers for a service of a device: a command to copy, a URL to
// open or an endpoint to copy. What devices report is untrusted: a scheme is used only from the
// allow-list and a host name only when it is a valid DNS name, so no action carries shell text,
// a script scheme or control characters.
export interface InventoryService {
  protocol: string;
  port: number;
  name?: string;
  uriScheme?: string;
}

export interface InventoryDevice {
  address: string;
  hostnames?: string[];
}

export type ServiceAction = { kind: "command"; text: string } | { kind: "url"; text: string } | { kind: "endpoint"; text: string };

export const ALLOWED_SCHEMES: readonly string[] = ["http", "https", "ftp", "ssh", "sftp", "rdp", "vnc", "smb"];

// A reported scheme in lower case when it is one of the allowed ones, else null.
export function allowedScheme(scheme: string | undefined): string | null {
  if (!scheme) return null;
  const lower = scheme.toLowerCase();
  return ALLOWED_SCHEMES.includes(lower) ? lower : null;
}

const LABEL = /^(?!-)[a-z0-9-]{1,63}(?<!-)$/i;

// A DNS name of letters, digits and hyphens in labels of 1 to 63, at most 253 in all, with an
// optional final dot; at least one letter so it never reads as an address.
export function isDnsName(name: string): boolean {
  const bare = name.endsWith(".") ? name.slice(0, -1) : name;
  if (bare.length === 0 || bare.length > 253) return false;
  if (!bare.split(".").every((label) => LABEL.test(label))) return false;
  return /[a-z]/i.test(bare);
}

export function isIPv6(address: string): boolean {
  return address.includes(":");
}

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
const IPV6 = /^[0-9a-f:.]+$/i;

// The host to show: the device's first valid host name in place of an IPv4 address, IPv6
// addresses bracketed, anything that is not an address left out (null).
export function deviceHost(device: InventoryDevice): string | null {
  const address = device.address;
  if (isIPv6(address)) return IPV6.test(address) ? `[${address}]` : null;
  if (!IPV4.test(address)) return null;
  const name = device.hostnames?.find(isDnsName);
  return name ?? address;
}

export function serviceAction(device: InventoryDevice, service: InventoryService): ServiceAction | null {
  const host = deviceHost(device);
  if (host === null) return null;
  const port = service.port;
  if ((service.protocol.toLowerCase() === "tcp" && port === 22) || service.name?.toLowerCase() === "ssh") {
    return { kind: "command", text: port === 22 ? `ssh ${host}` : `ssh -p ${port} ${host}` };
  }
  const scheme = allowedScheme(service.uriScheme);
  if (scheme) return { kind: "url", text: `${scheme}://${host}:${port}` };
  return { kind: "endpoint", text: `${host}:${port}` };
}
