import { describe, expect, it } from "vitest";
import { ApiClient, type SessionStore } from "./client";
import type { Session } from "./session";

function memory(session: Session | null): SessionStore & { value: Session | null } {
  return {
    value: session,
    get() {
      return this.value;
    },
    set(next) {
      this.value = next;
    },
  };
}

const urlOf = (input: RequestInfo | URL) => (typeof input === "string" ? input : input instanceof URL ? input.href : input.url);

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

const stored: Session = { accessToken: "old", refreshToken: "r1", expiresAt: 0, apiBaseUrl: "/api/v1", origin: "" };

describe("ApiClient in the desktop host", () => {
  it("shares one refresh between reads answered 401 together and repeats each", async () => {
    const seen: string[] = [];
    let release!: () => void;
    const refreshed = new Promise<void>((resolve) => (release = resolve));
    const fetchFn = (async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = urlOf(input);
      const token = new Headers(init?.headers).get("X-CVA-Token");
      seen.push(`${url} ${token ?? "-"}`);
      if (url.endsWith("/auth/refresh")) {
        await refreshed;
        return json(200, { status: "success", data: { accessToken: "new", expiresIn: 600 } });
      }
      if (token === "old") return json(401, { status: "error", code: "unauthorized", message: "invalid or expired token" });
      return json(200, { status: "success", data: url });
    }) as typeof fetch;
    const sessions = memory(stored);
    const client = new ApiClient({ base: "/api/v1", desktop: true, sessions, fetch: fetchFn, now: () => 1000 });
    const reads = Promise.all([client.request("/profiles"), client.request("/user/config")]);
    await new Promise((resolve) => setTimeout(resolve, 0));
    release();
    expect(await reads).toEqual(["/api/v1/profiles", "/api/v1/user/config"]);
    expect(seen.filter((line) => line.includes("/auth/refresh"))).toHaveLength(1);
    expect(seen.filter((line) => line.endsWith(" new"))).toHaveLength(2);
    expect(sessions.value).toMatchObject({ accessToken: "new", refreshToken: "r1", expiresAt: 601_000 });
  });

  it("repeats without a second refresh a read answered 401 after the refresh finished", async () => {
    let refreshes = 0;
    let releaseLate!: () => void;
    const late = new Promise<void>((resolve) => (releaseLate = resolve));
    const fetchFn = (async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = urlOf(input);
      const token = new Headers(init?.headers).get("X-CVA-Token");
      if (url.endsWith("/auth/refresh")) {
        refreshes++;
        return json(200, { status: "success", data: { accessToken: `new${refreshes}`, expiresIn: 600 } });
      }
      if (token === "old") {
        if (url.endsWith("/late")) await late;
        return json(401, { status: "error", code: "unauthorized", message: "invalid or expired token" });
      }
      return json(200, { status: "success", data: token });
    }) as typeof fetch;
    const client = new ApiClient({ base: "", desktop: true, sessions: memory(stored), fetch: fetchFn });
    const lateRead = client.request("/late");
    expect(await client.request("/early")).toBe("new1");
    releaseLate();
    expect(await lateRead).toBe("new1");
    expect(refreshes).toBe(1);
  });

  it("fails protected reads at once without a session", async () => {
    const client = new ApiClient({
      base: "/api/v1",
      desktop: true,
      sessions: memory(null),
      fetch: () => Promise.reject(new Error("called")),
    });
    await expect(client.request("/profiles")).rejects.toMatchObject({ code: "instance_not_found", status: "401" });
  });

  it("keeps the session when a sign-in answer carries no token", async () => {
    const fetchFn = (async () => json(200, { status: "success", data: { refreshToken: "r2", expiresIn: 600 } })) as typeof fetch;
    const cases = [
      { name: "refresh", run: (client: ApiClient) => client.refresh(), code: "invalid_grant" },
      { name: "boot code", run: (client: ApiClient) => client.redeemBootCode("b"), code: "bootcode_failed" },
    ];
    for (const { name, run, code } of cases) {
      const sessions = memory(stored);
      const client = new ApiClient({ base: "", desktop: true, sessions, fetch: fetchFn });
      await expect(run(client), name).rejects.toMatchObject({ code });
      expect(sessions.value, name).toBe(stored);
    }
  });

  it("reports a second 401 after the refresh", async () => {
    const fetchFn = (async (input: RequestInfo | URL) =>
      urlOf(input).endsWith("/auth/refresh")
        ? json(200, { status: "success", data: { accessToken: "new", refreshToken: "r2", expiresIn: 600 } })
        : json(401, { status: "error", code: "unauthorized", message: "invalid origin" })) as typeof fetch;
    const sessions = memory(stored);
    const client = new ApiClient({ base: "", desktop: true, sessions, fetch: fetchFn });
    await expect(client.request("/profiles")).rejects.toMatchObject({ message: "Authentication failed after token refresh" });
    expect(sessions.value?.refreshToken).toBe("r2");
  });
});

describe("ApiClient in the browser host", () => {
  it("sends no token, decodes data or the whole envelope, and maps failures", async () => {
    const headers: Headers[] = [];
    const fetchFn = (async (input: RequestInfo | URL, init?: RequestInit) => {
      headers.push(new Headers(init?.headers));
      const url = urlOf(input);
      if (url.endsWith("/down")) throw new TypeError("Failed to fetch");
      if (url.endsWith("/gone")) return new Response(null, { status: 204 });
      return json(200, { status: "success", page: { hasMore: false }, data: [1] });
    }) as typeof fetch;
    const client = new ApiClient({ base: "/ui/api/v1", desktop: false, sessions: memory(stored), fetch: fetchFn });
    expect(await client.request("/profiles")).toEqual([1]);
    expect(await client.request("/p", { envelope: true })).toEqual({ status: "success", page: { hasMore: false }, data: [1] });
    expect(await client.request("/gone", { method: "DELETE" })).toBeUndefined();
    await client.request("/x", { method: "PATCH", body: { name: "a" } });
    await expect(client.request("/down")).rejects.toMatchObject({ code: "instance_not_found", status: "503" });
    expect(headers.every((h) => h.get("X-CVA-Token") === null && h.get("Accept") === "application/json")).toBe(true);
    expect(headers.map((h) => h.get("Content-Type"))).toEqual([null, null, null, "application/json", null]);
  });
});
