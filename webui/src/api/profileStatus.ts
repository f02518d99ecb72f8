// Profile status words, accepted in either initial case.
export const STATUS_WORDS = [
  "Up",
  "Down",
  "NoSelection",
  "NoPeers",
  "Activating",
  "Reactivating",
  "Deactivating",
  "Degraded",
  "Broken",
  "NoUplink",
  "Timeout",
  "Error",
  "Registered",
  "Unregistered",
  "Failed",
  "Unknown",
] as const;

export type StatusWord = (typeof STATUS_WORDS)[number];

// The canonical word, or null for a word that is not a status.
export function statusWord(text: string): StatusWord | null {
  const upper = text.charAt(0).toUpperCase() + text.slice(1);
  return (STATUS_WORDS as readonly string[]).includes(upper) ? (upper as StatusWord) : null;
}

const SWITCHED_ON = new Set<StatusWord>(["Activating", "Up", "Timeout", "Reactivating", "Broken", "NoSelection", "NoPeers", "Degraded"]);

export interface SwitchFacts {
  status?: StatusWord | undefined;
  isActive?: boolean | undefined;
  isUp?: boolean | undefined;
}

// Whether the on/off switch shows on.
export function switchedOn(facts: SwitchFacts): boolean {
  if (facts.status) return SWITCHED_ON.has(facts.status);
  return facts.isActive ?? facts.isUp ?? false;
}
