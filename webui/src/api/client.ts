// Requests to the local API: JSON headers, time-outs, the desktop host's token with one shared
// refresh after a 401, and the envelopes decoded.
import { RequestError, errorFromAnswer, isUnreachable } from "./errors";
import { toTokenAnswer, type TokenAnswer } from "./records";
import type { Session } from "./session";

export const REQUEST_TIMEOUT_MS = 10_000;

export interface RequestOptions {
  method?: string;
  body?: unknown;
  headers?: Record<string, string>;
  timeoutMs?: number;
  // The whole success envelope instead of its data (paged answers).
  envelope?: boolean;
}

export interface SessionStore {
  get(): Session | null;
  set(session: Session | null): void;
}

export interface ClientOptions {
  base: string;
  // Desktop host: protected requests carry the stored token and are refreshed after a 401.
  desktop: boolean;
  sessions: SessionStore;
  fetch?: typeof fetch;
  now?: () => number;
}

// Sign-in and health routes go without a token.
export function isProtected(path: string): boolean {
  return !path.includes("/auth/") && !path.endsWith("/health");
}

const timedOut = (message: string) => new RequestError({ status: "408", code: "request_timed_out", message });

export class ApiClient {
  readonly base: string;
  readonly desktop: boolean;
  private readonly sessions: SessionStore;
  private readonly fetchFn: typeof fetch;
  private readonly now: () => number;
  private refreshing: Promise<Session> | null = null;

  constructor(options: ClientOptions) {
    this.base = options.base;
    this.desktop = options.desktop;
    this.sessions = options.sessions;
    this.fetchFn = options.fetch ?? ((input, init) => fetch(input, init));
    this.now = options.now ?? Date.now;
  }

  async request<T>(path: string, options: RequestOptions = {}): Promise<T> {
    const guarded = this.desktop && isProtected(path);
    const token = this.sessions.get()?.accessToken;
    const answer = await this.send(path, options, guarded);
    if (answer.status === 401 && guarded) {
      // A request sent before another one's refresh finished repeats with the new token.
      if (this.sessions.get()?.accessToken === token) await this.refresh();
      const again = await this.send(path, options, guarded);
      if (again.status === 401) {
        throw new RequestError({ status: "401", code: "unauthorized", message: "Authentication failed after token refresh" });
      }
      return this.decode<T>(again, options);
    }
    return this.decode<T>(answer, options);
  }

  // Redeems a boot code and stores the session.
  async redeemBootCode(bootCode: string): Promise<Session> {
    try {
      const answer = toTokenAnswer(await this.request("/auth/bootstrap/token", { method: "POST", body: { bootCode } }));
      return this.store(answer, undefined);
    } catch {
      throw new RequestError({ status: "401", code: "bootcode_failed", message: "Failed to redeem boot code." });
    }
  }

  // One refresh for all requests that need it at the same moment.
  refresh(): Promise<Session> {
    if (!this.refreshing) {
      this.refreshing = this.doRefresh().finally(() => {
        this.refreshing = null;
      });
    }
    return this.refreshing;
  }

  private async doRefresh(): Promise<Session> {
    const session = this.sessions.get();
    if (!session?.refreshToken) {
      throw new RequestError({ status: "401", code: "not_authenticated", message: "No refresh token available" });
    }
    let answer: TokenAnswer;
    try {
      answer = toTokenAnswer(
        await this.request("/auth/refresh", {
          method: "POST",
          body: { refreshToken: session.refreshToken },
          timeoutMs: REQUEST_TIMEOUT_MS,
        }),
      );
    } catch (err) {
      if (err instanceof RequestError && err.code === "request_timed_out") throw timedOut("Refresh request timed out");
      throw new RequestError({ status: "401", code: "invalid_grant", message: "Refresh token is invalid or expired" });
    }
    return this.store(answer, session.refreshToken);
  }

  private store(answer: TokenAnswer, previousRefresh: string | undefined): Session {
    const refreshToken = answer.refreshToken || previousRefresh;
    const session: Session = {
      accessToken: answer.accessToken,
      expiresAt: answer.expiresAt ?? this.now() + (answer.expiresIn ?? 0) * 1000,
      apiBaseUrl: this.base,
      origin: globalThis.location?.origin ?? "",
      ...(refreshToken ? { refreshToken } : {}),
    };
    this.sessions.set(session);
    return session;
  }

  private async send(path: string, options: RequestOptions, guarded: boolean): Promise<Response> {
    const headers: Record<string, string> = { ...options.headers };
    if (!Object.keys(headers).some((name) => name.toLowerCase() === "accept")) headers["Accept"] = "application/json";
    if (options.body !== undefined) headers["Content-Type"] = "application/json";
    if (guarded) {
      const session = this.sessions.get();
      if (!session) throw new RequestError({ status: "401", code: "instance_not_found", message: "No instance found." });
      headers["X-CVA-Token"] = session.accessToken;
    }
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), options.timeoutMs ?? REQUEST_TIMEOUT_MS);
    try {
      const init: RequestInit = { method: options.method ?? "GET", headers, signal: abort.signal };
      if (options.body !== undefined) init.body = JSON.stringify(options.body);
      return await this.fetchFn(this.base + path, init);
    } catch (err) {
      if (abort.signal.aborted) throw timedOut("Request timed out");
      const message = err instanceof Error ? err.message : String(err);
      if (isUnreachable(message)) throw new RequestError({ status: "503", code: "instance_not_found", message: "No instance found." });
      throw new RequestError({ status: "0", message, network: true });
    } finally {
      clearTimeout(timer);
    }
  }

  private async decode<T>(answer: Response, options: RequestOptions): Promise<T> {
    if (answer.status === 204) return undefined as T;
    let body: unknown;
    try {
      body = await answer.json();
    } catch {
      body = null;
    }
    if (!answer.ok) throw errorFromAnswer(answer.status, answer.statusText, body);
    if (typeof body !== "object" || body === null || (body as { status?: unknown }).status !== "success") {
      throw new RequestError({ status: String(answer.status), code: "something_went_wrong", message: "unexpected answer" });
    }
    return (options.envelope ? body : (body as { data: unknown }).data) as T;
  }
}
