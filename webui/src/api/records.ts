// The records the page reads, checked on arrival: a missing required field, a field of the wrong
// kind or an unknown status word makes the read fail with "data_error", so a bad answer shows as
// an error instead of breaking the screen that shows it.
import type { InventoryDevice, InventoryService } from "../inventory/serviceAction";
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

export interface AgentStats {
  connectedPeers: number;
}

// The answer to a support submission.
export interface SupportReceipt {
  id: string;
  sentAt: string;
}

export interface InventoryPage {
  dstNodeId: string;
  destination: { type: string; id: string; name?: string; prefixes: string[] };
  scan: { state: string; coverage: string; isStale: boolean; lastHostScanAt?: string; lastServiceScanAt?: string };
  devices: (InventoryDevice & { id: string; services: InventoryService[] })[];
}

// One page of a target's inventory with its paging envelope.
export interface InventoryEnvelope {
  page: Page;
  data: InventoryPage;
}

export const dataError = (what: string) => new RequestError({ status: "200", code: "data_error", message: `unexpected ${what}` });

function object(value: unknown, what: string): Record<string, unknown> {
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw dataError(what);
  return value as Record<string, unknown>;
}

type Fields = Record<string, unknown>;

function text(record: Fields, key: string, what: string): string {
  const value = record[key];
  if (typeof value !== "string") throw dataError(`${what}.${key}`);
  return value;
}

function flag(record: Fields, key: string, what: string): boolean {
  if (typeof record[key] !== "boolean") throw dataError(`${what}.${key}`);
  return record[key];
}

function count(record: Fields, key: string, what: string): number {
  const value = record[key];
  if (typeof value !== "number" || !Number.isFinite(value)) throw dataError(`${what}.${key}`);
  return value;
}

function list(value: unknown, what: string): unknown[] {
  if (!Array.isArray(value)) throw dataError(what);
  return value;
}

function texts(record: Fields, key: string, what: string): string[] {
  const values = list(record[key], `${what}.${key}`);
  if (!values.every((value) => typeof value === "string")) throw dataError(`${what}.${key}`);
  return values;
}

// Fields that may be left out but have their kind when present.
function optional(record: Fields, key: string, check: (record: Fields, key: string, what: string) => unknown, what: string): void {
  if (record[key] !== undefined) check(record, key, what);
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

function checkTarget(value: unknown): void {
  const target = object(value, "target");
  text(target, "id", "target");
  text(target, "name", "target");
  flag(target, "isSelected", "target");
  flag(target, "canSelect", "target");
  flag(target, "canQueryDevices", "target");
  texts(target, "connectivityClasses", "target");
  text(target, "effectiveStatus", "target");
  if (target.routes !== undefined) {
    for (const route of list(target.routes, "target.routes")) {
      const fields = object(route, "route");
      text(fields, "allowedIp", "route");
      if (fields.trafficSelector === undefined || fields.trafficSelector === null) continue;
      const selector = object(fields.trafficSelector, "route.trafficSelector");
      optional(selector, "protocol", text, "route.trafficSelector");
      optional(selector, "destinationPorts", texts, "route.trafficSelector");
    }
  }
}

export function toNode(value: unknown): Node {
  const record = object(value, "node");
  text(record, "serial", "node");
  for (const key of ["name", "address", "fqdn"]) optional(record, key, text, "node");
  if (record.connectivity !== undefined && record.connectivity !== null) {
    const connectivity = object(record.connectivity, "node.connectivity");
    for (const key of ["targets", "targetRefs"]) {
      if (connectivity[key] !== undefined) list(connectivity[key], `node.connectivity.${key}`).forEach(checkTarget);
    }
  }
  return { name: "", address: "", isSelf: false, isFavorite: false, ...record } as Node;
}

export function toNodes(value: unknown): Node[] {
  const list = Array.isArray(value) ? value : [value];
  return list.map(toNode);
}

export function withoutSelf(nodes: Node[]): Node[] {
  return nodes.filter((node) => !node.isSelf);
}

// The answer of a sign-in or refresh.
export interface TokenAnswer {
  accessToken: string;
  refreshToken?: string;
  expiresIn?: number;
  expiresAt?: number;
}

export function toTokenAnswer(value: unknown): TokenAnswer {
  const record = object(value, "token answer");
  text(record, "accessToken", "token answer");
  optional(record, "refreshToken", text, "token answer");
  optional(record, "expiresIn", count, "token answer");
  optional(record, "expiresAt", count, "token answer");
  return record as unknown as TokenAnswer;
}

export function toUserConfig(value: unknown): UserConfig {
  const record = object(value, "user config");
  if (record.launchPreset !== undefined) {
    const preset = object(record.launchPreset, "launchPreset");
    text(preset, "mode", "launchPreset");
    if (preset.profileId !== null) optional(preset, "profileId", text, "launchPreset");
  }
  optional(record, "lastActiveProfileId", text, "user config");
  return record;
}

export function toSystemInfo(value: unknown): SystemInfo {
  const record = object(value, "system info");
  text(record, "version", "system info");
  optional(record, "multiUser", flag, "system info");
  return record as unknown as SystemInfo;
}

export function toAgentStats(value: unknown): AgentStats {
  const record = object(value, "agent stats");
  count(record, "connectedPeers", "agent stats");
  return record as unknown as AgentStats;
}

export function toSupportReceipt(value: unknown): SupportReceipt {
  const record = object(value, "support receipt");
  text(record, "id", "support receipt");
  text(record, "sentAt", "support receipt");
  return record as unknown as SupportReceipt;
}

function checkDevice(value: unknown): void {
  const device = object(value, "device");
  text(device, "id", "device");
  text(device, "address", "device");
  optional(device, "hostnames", texts, "device");
  for (const entry of list(device.services, "device.services")) {
    const service = object(entry, "service");
    text(service, "protocol", "service");
    count(service, "port", "service");
    optional(service, "name", text, "service");
    optional(service, "uriScheme", text, "service");
  }
}

export function toInventoryEnvelope(value: unknown): InventoryEnvelope {
  const envelope = object(value, "inventory");
  const page = object(envelope.page, "inventory.page");
  flag(page, "hasMore", "inventory.page");
  optional(page, "nextOffset", count, "inventory.page");
  const data = object(envelope.data, "inventory.data");
  text(data, "dstNodeId", "inventory");
  const destination = object(data.destination, "inventory.destination");
  text(destination, "type", "inventory.destination");
  texts(destination, "prefixes", "inventory.destination");
  const scan = object(data.scan, "inventory.scan");
  text(scan, "state", "inventory.scan");
  text(scan, "coverage", "inventory.scan");
  flag(scan, "isStale", "inventory.scan");
  list(data.devices, "inventory.devices").forEach(checkDevice);
  return envelope as unknown as InventoryEnvelope;
}
