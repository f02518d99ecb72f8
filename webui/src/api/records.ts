// The records the page reads, checked on arrival: a missing required field or an unknown status
// word makes the read fail with "data_error".
import { RequestError } from "./errors";
import { statusWord, type StatusWord } from "./profileStatus";

export interface ProfileBrief {
  id: string;
  name: string;
  serial?: string;
  isRegistered?: boolean;
  isActive?: boolean;
  isUp?: boolean;
  isInUse?: boolean;
  status?: StatusWord;
}

export interface RegistrationImage {
  mimeType: string;
  data: string;
}

export interface Profile extends ProfileBrief {
  controller?: string;
  registration?: { isRegistered: boolean; url?: string; imagePng?: RegistrationImage };
}

export interface TargetRef {
  id: string;
  name: string;
  isSelected: boolean;
  canSelect: boolean;
  canQueryDevices: boolean;
  connectivityClasses: string[];
  effectiveStatus: string;
  destination?: { type: string; id: string; name?: string };
  routes?: { allowedIp: string; trafficSelector?: { protocol?: string; destinationPorts?: string[] } }[];
}

export interface Node {
  serial: string;
  name: string;
  fqdn?: string;
  address: string;
  isSelf: boolean;
  isFavorite: boolean;
  nodeStatus?: string;
  linkStatus?: string;
  effectiveLinkStatus?: string;
  linkType?: string;
  endpoint?: string;
  latency?: number;
  linkToggleDate?: string;
  throughput?: { rxBps: number; txBps: number };
  connectivity?: { targetRefs?: TargetRef[]; targets?: TargetRef[] };
}

export interface Page {
  offset: number;
  limit: number;
  total: number;
  nextOffset?: number;
  hasMore: boolean;
}

export interface UserConfig {
  launchPreset?: { mode: string; profileId?: string | null };
  lastActiveProfileId?: string;
}

export interface SystemInfo {
  version: string;
  multiUser?: boolean;
}

export const dataError = (what: string) => new RequestError({ status: "200", code: "data_error", message: `unexpected ${what}` });

function object(value: unknown, what: string): Record<string, unknown> {
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw dataError(what);
  return value as Record<string, unknown>;
}

function text(record: Record<string, unknown>, key: string, what: string): string {
  const value = record[key];
  if (typeof value !== "string") throw dataError(`${what}.${key}`);
  return value;
}

export function toProfile(value: unknown): Profile {
  const record = object(value, "profile");
  text(record, "id", "profile");
  text(record, "name", "profile");
  const profile = { ...record } as unknown as Profile;
  if (record.status !== undefined) {
    const word = typeof record.status === "string" ? statusWord(record.status) : null;
    if (!word) throw dataError("profile status");
    profile.status = word;
  }
  if (profile.isRegistered === undefined && record.registration !== undefined) {
    profile.isRegistered = object(record.registration, "registration").isRegistered === true;
  }
  return profile;
}

export function toProfiles(value: unknown): Profile[] {
  if (!Array.isArray(value)) throw dataError("profile list");
  return sortByName(value.map(toProfile));
}

export function sortByName<T extends { name: string }>(list: T[]): T[] {
  return [...list].sort((a, b) => a.name.localeCompare(b.name));
}

export function toNode(value: unknown): Node {
  const record = object(value, "node");
  text(record, "serial", "node");
  return { name: "", address: "", isSelf: false, isFavorite: false, ...record } as Node;
}

export function toNodes(value: unknown): Node[] {
  const list = Array.isArray(value) ? value : [value];
  return list.map(toNode);
}
