// Screens rendered for the component tests as the page renders them, over a fake agent: each
// request is answered from a table of routes and recorded. Event streams stay open and carry
// the events the test sends on them.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, render } from "@testing-library/react";
import i18next from "i18next";
import type { ReactNode } from "react";
import { afterEach, vi } from "vitest";
import { ApiClient } from "../api/client";
import { AppContext } from "../app/context";
import { pageQueryClient } from "../app/queries";
import { loadTexts } from "../i18n/i18n";

export interface Sent {
  method: string;
  path: string;
  body: unknown;
}

export interface Answer {
  status: number;
  body: unknown;
}

// A route answers with a fixed answer or one made from the request, or opens an event stream.
export type Route = Answer | ((sent: Sent) => Answer) | "stream";

// Routes are keyed "METHOD /path?query".
export type Routes = Record<string, Route>;

export const ok = (data: unknown): Answer => ({ status: 200, body: { status: "success", data } });
export const okPage = (page: unknown, data: unknown): Answer => ({ status: 200, body: { status: "success", page, data } });
export const failure = (status: number, code: string, message = code): Answer => ({
  status,
  body: { status: "error", code, message },
});

export interface FakeAgent {
  // Every request in the order sent, event streams included.
  sent: Sent[];
  // The requests other than event streams.
  calls(method?: string): Sent[];
  // Whether a stream of the path is open.
  streaming(path: string): boolean;
  // Sends an event on the open streams of the path.
  emit(path: string, type: string, data: unknown): void;
}

// Installs the fake agent as the page's fetch; a request no route answers fails the read with
// the code "unexpected_request".
export function fakeAgent(routes: Routes): FakeAgent {
  const sent: Sent[] = [];
  const streams = new Map<string, ReadableStreamDefaultController<Uint8Array>[]>();
  const streamOf = (path: string, signal: AbortSignal | null | undefined): Response => {
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        streams.set(path, [...(streams.get(path) ?? []), controller]);
        signal?.addEventListener("abort", () => {
          streams.set(
            path,
            (streams.get(path) ?? []).filter((c) => c !== controller),
          );
          controller.error(new DOMException("aborted", "AbortError"));
        });
      },
    });
    return new Response(body, { status: 200, headers: { "Content-Type": "text/event-stream" } });
  };
  const fetchFn = (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const path = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    const method = init?.method ?? "GET";
    const request: Sent = { method, path, body: typeof init?.body === "string" ? JSON.parse(init.body) : undefined };
    sent.push(request);
    const route = routes[`${method} ${path}`];
    if (route === "stream") return Promise.resolve(streamOf(path, init?.signal));
    const answer = route === undefined ? failure(500, "unexpected_request") : typeof route === "function" ? route(request) : route;
    return Promise.resolve(new Response(JSON.stringify(answer.body), { status: answer.status }));
  };
  vi.stubGlobal("fetch", fetchFn);
  return {
    sent,
    calls: (method) => sent.filter((s) => routes[`${s.method} ${s.path}`] !== "stream" && (method === undefined || s.method === method)),
    streaming: (path) => (streams.get(path) ?? []).length > 0,
    emit: (path, type, data) => {
      const text = new TextEncoder().encode(`event: ${type}\ndata: ${JSON.stringify(data)}\n\n`);
      for (const controller of streams.get(path) ?? []) controller.enqueue(text);
    },
  };
}

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  window.localStorage.clear();
});

// The screen with the services of the browser host and the page's cache around it; they stay
// when the result's rerender gives the screen new contexts.
export async function renderScreen(ui: ReactNode) {
  if (!i18next.isInitialized) await loadTexts();
  const client = new ApiClient({ base: "", desktop: false, sessions: { get: () => null, set: () => {} } });
  const queries = pageQueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => (
    <AppContext.Provider value={{ client, desktop: null }}>
      <QueryClientProvider client={queries}>{children}</QueryClientProvider>
    </AppContext.Provider>
  );
  return render(ui, { wrapper });
}
