// Event streams of the browser host: fetch with the stream headers and a 30 s open limit, the
// line parser, and reconnects with a doubling delay.
import { RequestError, errorFromAnswer } from "./errors";
import { EventLineParser, retryDelay, type RetryPolicy, type StreamEvent } from "./sse";

export const STREAM_OPEN_TIMEOUT_MS = 30_000;

export interface StreamHandlers {
  onEvent: (event: StreamEvent) => void;
  // The stream is open; a successful open resets the retry count.
  onOpen?: () => void;
  // The stream ended or failed (before any reconnect).
  onDrop?: (error: unknown) => void;
  // Every reconnect allowed by the policy failed.
  onGiveUp?: (error: unknown) => void;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const realTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// Opens one stream and reads it to its end; resolves when the stream ends, rejects on failure.
export async function readStream(
  url: string,
  signal: AbortSignal,
  handlers: Pick<StreamHandlers, "onEvent" | "onOpen">,
  fetchFn: typeof fetch = (input, init) => fetch(input, init),
  timers: Timers = realTimers,
): Promise<void> {
  const opening = new AbortController();
  const forward = () => opening.abort();
  signal.addEventListener("abort", forward);
  let expired = false;
  const timer = timers.setTimeout(() => {
    expired = true;
    opening.abort();
  }, STREAM_OPEN_TIMEOUT_MS);
  try {
    let answer: Response;
    try {
      answer = await fetchFn(url, {
        headers: { Accept: "text/event-stream; charset=utf-8", "Cache-Control": "no-cache" },
        signal: opening.signal,
      });
    } catch (err) {
      if (expired) throw new RequestError({ status: "408", code: "stream_timeout", message: "Event stream connection timed out" });
      throw err;
    } finally {
      timers.clearTimeout(timer);
    }
    if (!answer.ok || !answer.body) {
      let body: unknown = null;
      try {
        body = await answer.json();
      } catch {
        body = null;
      }
      throw errorFromAnswer(answer.status, answer.statusText, body);
    }
    handlers.onOpen?.();
    const parser = new EventLineParser(handlers.onEvent);
    const reader = answer.body.pipeThrough(new TextDecoderStream()).getReader();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      parser.push(value);
    }
  } finally {
    signal.removeEventListener("abort", forward);
  }
}

// Follows a stream until stop is called: reconnects after it ends or fails as the policy allows.
export function followStream(
  url: string,
  policy: RetryPolicy,
  handlers: StreamHandlers,
  fetchFn?: typeof fetch,
  timers: Timers = realTimers,
): () => void {
  const abort = new AbortController();
  let attempt = 0;
  let pending: unknown = null;
  const run = () => {
    pending = null;
    readStream(
      url,
      abort.signal,
      {
        onEvent: handlers.onEvent,
        onOpen: () => {
          attempt = 0;
          handlers.onOpen?.();
        },
      },
      fetchFn,
      timers,
    ).then(
      () => retry(null),
      (err: unknown) => retry(err),
    );
  };
  const retry = (err: unknown) => {
    if (abort.signal.aborted) return;
    handlers.onDrop?.(err);
    attempt++;
    const delay = retryDelay(attempt, policy);
    if (delay === null) {
      handlers.onGiveUp?.(err);
      return;
    }
    pending = timers.setTimeout(run, delay);
  };
  run();
  return () => {
    abort.abort();
    if (pending !== null) timers.clearTimeout(pending);
  };
}
