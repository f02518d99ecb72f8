// Whether the agent runs. When its event stream ends or fails, the health route is probed at
// once; a failed probe marks the agent down, and probing goes on every second until a probe
// answers or the stream opens again. A probe that answers while the agent is up ends the
// probing: the stream's next failure starts it anew.
import type { Timers } from "./stream";

export const PROBE_INTERVAL_MS = 1000;
export const PROBE_TIMEOUT_MS = 2000;

export class LivenessWatch {
  private down = false;
  private open = false;
  private probing = false;
  private timer: unknown = null;
  private stopped = false;

  constructor(
    private readonly probe: () => Promise<boolean>,
    private readonly onChange: (down: boolean) => void,
    private readonly timers: Timers,
  ) {}

  // The event stream ended or failed.
  dropped(): void {
    this.open = false;
    if (!this.probing && this.timer === null) void this.run();
  }

  // The event stream is open: the agent runs.
  opened(): void {
    this.open = true;
    this.cancelTimer();
    this.set(false);
  }

  stop(): void {
    this.stopped = true;
    this.cancelTimer();
  }

  private async run(): Promise<void> {
    this.timer = null;
    this.probing = true;
    let answered: boolean;
    try {
      answered = await this.probe();
    } catch {
      answered = false;
    }
    this.probing = false;
    if (this.stopped || this.open) return;
    if (answered && !this.down) return;
    this.set(!answered);
    this.timer = this.timers.setTimeout(() => void this.run(), PROBE_INTERVAL_MS);
  }

  private set(down: boolean): void {
    if (this.down === down) return;
    this.down = down;
    this.onChange(down);
  }

  private cancelTimer(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}
