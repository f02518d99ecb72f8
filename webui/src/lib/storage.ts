// The values the page keeps in the browser's local storage, each under "cv:agent:" + name.
const PREFIX = "cv:agent:";

export type StoredName = "session" | "platform" | "theme" | "sidebar" | "navigation:location" | "selected:profile";

export function readStored(name: StoredName): string | null {
  try {
    return window.localStorage.getItem(PREFIX + name);
  } catch {
    return null;
  }
}

export function writeStored(name: StoredName, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(PREFIX + name);
    else window.localStorage.setItem(PREFIX + name, value);
  } catch {
    // Storage may be unavailable (private modes); the page then keeps nothing across reloads.
  }
}
