// When the inventory of a target is read again.
export const FAILURE_REFRESH_MS = 60_000;
export const DEFAULT_REFRESH_MS = 30_000;
export const FRESH_MS = 30_000;
const HOST_SCAN_PERIOD_MS = 4.5 * 60_000;
const SERVICE_SCAN_PERIOD_MS = 29.5 * 60_000;

export interface ScanTimes {
  lastHostScanAt?: string;
  lastServiceScanAt?: string;
}

// Milliseconds from now until the next read: after a failure 60 s; else at the earliest next
// scan of the destination ("net": host scans, "node": service scans), 30 s when no scan time is
// known or that moment has passed.
export function nextRefreshDelay(now: number, failed: boolean, destinationType: string | undefined, scan: ScanTimes | undefined): number {
  if (failed) return FAILURE_REFRESH_MS;
  const due: number[] = [];
  const add = (at: string | undefined, period: number) => {
    if (!at) return;
    const time = Date.parse(at);
    if (!Number.isNaN(time)) due.push(time + period);
  };
  if (destinationType === "net") add(scan?.lastHostScanAt, HOST_SCAN_PERIOD_MS);
  if (destinationType === "node") add(scan?.lastServiceScanAt, SERVICE_SCAN_PERIOD_MS);
  if (due.length === 0) return DEFAULT_REFRESH_MS;
  const delay = Math.min(...due) - now;
  return delay > 0 ? delay : DEFAULT_REFRESH_MS;
}
