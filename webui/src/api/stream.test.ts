import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PROFILES_STREAM_RETRY } from "./sse";
import { followStream } from "./stream";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

function streamOf(text: string): Response {
  return new Response(new Blob([text]).stream(), { status: 200, headers: { "Content-Type": "text/event-stream" } });
}

describe("followStream", () => {
  it("sends the stream headers, dispatches events and reconnects 3 s after the end", async () => {
    const opened: Headers[] = [];
    const fetchFn = (async (_url: RequestInfo | URL, init?: RequestInit) => {
      opened.push(new Headers(init?.headers));
      return streamOf(": connected\n\nevent: profile.created\ndata: {}\n\n");
    }) as typeof fetch;
    const events: string[] = [];
    const stop = followStream("/api/v1/events", PROFILES_STREAM_RETRY, { onEvent: (e) => events.push(e.type) }, fetchFn);
    await vi.advanceTimersByTimeAsync(2999);
    expect(opened).toHaveLength(1);
    expect(events).toEqual(["profile.created"]);
    expect(opened[0]?.get("Accept")).toBe("text/event-stream; charset=utf-8");
    expect(opened[0]?.get("Cache-Control")).toBe("no-cache");
    await vi.advanceTimersByTimeAsync(1);
    expect(opened).toHaveLength(2);
    stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(opened).toHaveLength(2);
  });

  it("doubles the delay while opens fail and gives up after five retries", async () => {
    const times: number[] = [];
    const fetchFn = (async () => {
      times.push(Date.now());
      throw new TypeError("Failed to fetch");
    }) as typeof fetch;
    const gaveUp = vi.fn();
    const dropped = vi.fn();
    const start = Date.now();
    followStream("/api/v1/events", PROFILES_STREAM_RETRY, { onEvent: () => {}, onGiveUp: gaveUp, onDrop: dropped }, fetchFn);
    await vi.advanceTimersByTimeAsync(0);
    // Each failure is told at once, before its reconnect waits.
    expect(dropped).toHaveBeenCalledOnce();
    await vi.advanceTimersByTimeAsync(200_000);
    expect(times.map((t) => t - start)).toEqual([0, 3000, 9000, 21000, 45000, 93000]);
    expect(dropped).toHaveBeenCalledTimes(6);
    expect(gaveUp).toHaveBeenCalledOnce();
  });

  it("times out an open that does not answer within 30 s", async () => {
    const fetchFn = ((_url: RequestInfo | URL, init?: RequestInit) =>
      new Promise<Response>((_resolve, reject) => {
        init?.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
      })) as typeof fetch;
    const gaveUp = vi.fn();
    followStream("/e", { maxRetries: 0 }, { onEvent: () => {}, onGiveUp: gaveUp }, fetchFn);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(gaveUp).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(gaveUp).toHaveBeenCalledWith(expect.objectContaining({ code: "stream_timeout" }));
  });
});
