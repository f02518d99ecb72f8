// Checks of the "Other" form: an address inside a prefix, a port from 1 to 65535, and the
// ports a target's policy allows.
const V4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

function v4Bits(address: string): bigint | null {
  if (!V4.test(address)) return null;
  return address.split(".").reduce((acc, part) => (acc << 8n) | BigInt(Number(part)), 0n);
}

function v6Bits(address: string): bigint | null {
  if (!/^[0-9a-f:]+$/i.test(address) || address.split("::").length > 2) return null;
  const [head = "", tail] = address.split("::");
  const left = head === "" ? [] : head.split(":");
  const right = tail === undefined || tail === "" ? [] : tail.split(":");
  const missing = 8 - left.length - right.length;
  if (tail === undefined ? missing !== 0 : missing < 1) return null;
  const groups = [...left, ...Array<string>(tail === undefined ? 0 : missing).fill("0"), ...right];
  if (groups.some((g) => g.length === 0 || g.length > 4)) return null;
  return groups.reduce((acc, g) => (acc << 16n) | BigInt(parseInt(g, 16)), 0n);
}

// Whether address lies within prefix ("10.0.0.0/24", "fd00::/64"); false for anything malformed
// or of the other family.
export function inPrefix(address: string, prefix: string): boolean {
  const slash = prefix.indexOf("/");
  if (slash < 0) return false;
  const base = prefix.slice(0, slash);
  const lengthText = prefix.slice(slash + 1);
  if (!/^\d{1,3}$/.test(lengthText)) return false;
  const length = Number(lengthText);
  const v4 = v4Bits(base) !== null;
  const width = v4 ? 32 : 128;
  const parse = v4 ? v4Bits : v6Bits;
  const a = parse(address);
  const b = parse(base);
  if (a === null || b === null || length > width) return false;
  const shift = BigInt(width - length);
  return a >> shift === b >> shift;
}

export function validPort(text: string): number | null {
  if (!/^[1-9]\d{0,4}$/.test(text)) return null;
  const port = Number(text);
  return port <= 65535 ? port : null;
}

// Port ranges as the policy writes them ("22", "8000-8100"); none means every port.
export function portAllowed(port: number, ranges: string[] | undefined): boolean {
  if (!ranges || ranges.length === 0) return true;
  return ranges.some((range) => {
    const [low, high = low] = range.split("-").map((part) => Number(part.trim()));
    return low !== undefined && !Number.isNaN(low) && !Number.isNaN(high) && port >= low && port <= high;
  });
}
