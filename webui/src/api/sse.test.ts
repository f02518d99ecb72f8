import { describe, expect, it } from "vitest";
import { EventLineParser, NODES_STREAM_RETRY, PROFILES_STREAM_RETRY, retryDelay, type StreamEvent } from "./sse";

function parse(chunks: string[]): StreamEvent[] {
  const events: StreamEvent[] = [];
  const parser = new EventLineParser((event) => events.push(event));
  for (const chunk of chunks) parser.push(chunk);
  return events;
}

describe("EventLineParser", () => {
  it("dispatches on the empty line with type, joined data and id", () => {
    expect(parse(['event: profile.created\ndata: {"id":"p1"}\nid: 7\n\n'])).toEqual([
      { type: "profile.created", data: '{"id":"p1"}', id: "7" },
    ]);
    expect(parse(["event: x\ndata: a\ndata:b\ndata:  c\n\n"])).toEqual([{ type: "x", data: "a\nb\n c" }]);
  });

  it("ignores comments and drops events without data", () => {
    expect(parse([": connected\n\n", "event: lonely\n\n", ": keep-alive\n\n", "event: y\ndata: 1\n\n"])).toEqual([
      { type: "y", data: "1" },
    ]);
  });

  it("joins lines split anywhere between chunks, with any line end", () => {
    const text = "event: nodes.updated\r\ndata: [1,\r\ndata: 2]\r\n\r\nevent: nodes.added\rdata: 3\r\r\n";
    const whole = parse([text]);
    expect(whole).toEqual([
      { type: "nodes.updated", data: "[1,\n2]" },
      { type: "nodes.added", data: "3" },
    ]);
    for (let cut = 1; cut < text.length; cut++) {
      expect(parse([text.slice(0, cut), text.slice(cut)])).toEqual(whole);
    }
    expect(parse([...text])).toEqual(whole);
  });

  it("keeps an event in progress until its empty line arrives", () => {
    expect(parse(["event: a\ndata: 1\n"])).toEqual([]);
  });
});

describe("retryDelay", () => {
  it("starts at 3 s and doubles", () => {
    expect([1, 2, 3, 4, 5].map((n) => retryDelay(n, PROFILES_STREAM_RETRY))).toEqual([3000, 6000, 12000, 24000, 48000]);
  });
  it("gives up on the profile events after five retries", () => {
    expect(retryDelay(6, PROFILES_STREAM_RETRY)).toBeNull();
  });
  it("never gives up on the node events and stays within 30 s", () => {
    expect([4, 5, 40].map((n) => retryDelay(n, NODES_STREAM_RETRY))).toEqual([24000, 30000, 30000]);
  });
});
