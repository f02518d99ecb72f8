import { readStored, writeStored } from "../lib/storage";

export interface Session {
  accessToken: string;
  refreshToken?: string;
  expiresAt: number;
  apiBaseUrl: string;
  origin: string;
}

// The stored session; a value without an access token counts as none.
export function loadSession(): Session | null {
  const text = readStored("session");
  if (!text) return null;
  try {
    const value = JSON.parse(text) as Partial<Session>;
    if (typeof value.accessToken !== "string" || value.accessToken === "") return null;
    return value as Session;
  } catch {
    return null;
  }
}

export function saveSession(session: Session | null): void {
  writeStored("session", session ? JSON.stringify(session) : null);
}

// The API base of a page: the folder of its URL path followed by "api/v1".
export function apiBaseFor(pathname: string): string {
  return pathname.slice(0, pathname.lastIndexOf("/") + 1) + "api/v1";
}

// The boot code of a URL fragment: the text after "boot=" up to the next "&".
export function bootCodeOf(hash: string): string | null {
  const at = hash.indexOf("boot=");
  if (at < 0) return null;
  const rest = hash.slice(at + "boot=".length);
  const end = rest.indexOf("&");
  const code = end < 0 ? rest : rest.slice(0, end);
  return code === "" ? null : code;
}
