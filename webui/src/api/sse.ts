// Server-sent event lines to events: "event:" sets the type, each "data:" adds a line, "id:"
// sets the id, ":" starts a comment, an empty line dispatches. Events without data are dropped.
export interface StreamEvent {
  type: string;
  data: string;
  id?: string;
}

export class EventLineParser {
  private buffer = "";
  private type = "";
  private data: string[] = [];
  private id: string | undefined;

  constructor(private readonly dispatch: (event: StreamEvent) => void) {}

  // Feeds a decoded chunk; lines may be split anywhere between chunks.
  push(chunk: string): void {
    this.buffer += chunk;
    for (;;) {
      const end = this.buffer.search(/\r\n|\r|\n/);
      if (end < 0) return;
      // A lone "\r" at the end of the buffer may be the first half of "\r\n".
      if (this.buffer[end] === "\r" && end === this.buffer.length - 1) return;
      const width = this.buffer.startsWith("\r\n", end) ? 2 : 1;
      const line = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + width);
      this.line(line);
    }
  }

  private line(line: string): void {
    if (line === "") {
      if (this.data.length > 0) {
        const event: StreamEvent = { type: this.type || "message", data: this.data.join("\n") };
        if (this.id !== undefined) event.id = this.id;
        this.dispatch(event);
      }
      this.type = "";
      this.data = [];
      return;
    }
    if (line.startsWith(":")) return;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") this.type = value;
    else if (field === "data") this.data.push(value);
    else if (field === "id") this.id = value;
  }
}

// Reconnect delays: 3 s after the first failure, doubling after each further one.
export interface RetryPolicy {
  maxRetries?: number;
  maxDelayMs?: number;
}

export const FIRST_RETRY_DELAY_MS = 3000;

// The delay before reconnect attempt number `attempt` (1 for the first), or null when the
// policy allows no further attempt.
export function retryDelay(attempt: number, policy: RetryPolicy): number | null {
  if (policy.maxRetries !== undefined && attempt > policy.maxRetries) return null;
  const delay = FIRST_RETRY_DELAY_MS * 2 ** (attempt - 1);
  return policy.maxDelayMs === undefined ? delay : Math.min(delay, policy.maxDelayMs);
}

// "/events": five retries; "/profiles/{id}/events": no limit, at most 30 s apart.
export const PROFILES_STREAM_RETRY: RetryPolicy = { maxRetries: 5 };
export const NODES_STREAM_RETRY: RetryPolicy = { maxDelayMs: 30000 };
