import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LivenessWatch, PROBE_INTERVAL_MS } from "./liveness";

const timers = {
  setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms),
  clearTimeout: (handle: unknown) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

describe("LivenessWatch", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // A watch whose probes answer as `answers` says, one entry per probe (the last repeats).
  function watch(answers: boolean[]) {
    const changes: boolean[] = [];
    let probes = 0;
    const probe = vi.fn(async () => answers[Math.min(probes++, answers.length - 1)]);
    const live = new LivenessWatch(probe, (down) => changes.push(down), timers);
    return { live, probe, changes };
  }

  it("marks the agent down at the first failed probe and probes every second until it answers", async () => {
    const { live, probe, changes } = watch([false, false, false, true]);
    live.dropped();
    await vi.advanceTimersByTimeAsync(0);
    expect(changes).toEqual([true]);
    await vi.advanceTimersByTimeAsync(PROBE_INTERVAL_MS * 2);
    expect(probe).toHaveBeenCalledTimes(3);
    expect(changes).toEqual([true]);
    await vi.advanceTimersByTimeAsync(PROBE_INTERVAL_MS);
    expect(changes).toEqual([true, false]);
    // Up again: the next probe that answers ends the probing.
    await vi.advanceTimersByTimeAsync(PROBE_INTERVAL_MS);
    expect(probe).toHaveBeenCalledTimes(5);
    live.opened();
    await vi.advanceTimersByTimeAsync(PROBE_INTERVAL_MS * 5);
    expect(probe).toHaveBeenCalledTimes(5);
  });

  it("stops after a probe that answers while the agent is up; the next drop probes again", async () => {
    const { live, probe, changes } = watch([true, false]);
    live.dropped();
    await vi.advanceTimersByTimeAsync(PROBE_INTERVAL_MS * 3);
    expect(probe).toHaveBeenCalledTimes(1);
    expect(changes).toEqual([]);
    live.dropped();
    await vi.advanceTimersByTimeAsync(0);
    expect(changes).toEqual([true]);
  });

  it("clears the down state when the stream opens, and counts a throwing probe as failed", async () => {
    const changes: boolean[] = [];
    const live = new LivenessWatch(
      () => Promise.reject(new Error("refused")),
      (down) => changes.push(down),
      timers,
    );
    live.dropped();
    live.dropped();
    await vi.advanceTimersByTimeAsync(0);
    expect(changes).toEqual([true]);
    live.opened();
    expect(changes).toEqual([true, false]);
    live.stop();
  });
});
