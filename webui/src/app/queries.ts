// The page's reads: the key of each cached record and the hooks that read them. Every answer
// goes through its check in records.ts, so a bad one fails the read with "data_error".
import { QueryClient, useInfiniteQuery, useQuery } from "@tanstack/react-query";
import { isApiError } from "../api/errors";
import {
  toAgentStats,
  toInventoryEnvelope,
  toNode,
  toNodes,
  toProfile,
  toProfiles,
  toSystemInfo,
  toUserConfig,
  type Node,
  type Profile,
  type TargetRef,
  withoutSelf,
} from "../api/records";
import { FRESH_MS, nextRefreshDelay } from "../inventory/schedule";
import { useApp } from "./context";

// The page's cache: reads are not retried and not refreshed on focus.
export function pageQueryClient(): QueryClient {
  return new QueryClient({ defaultOptions: { queries: { retry: false, refetchOnWindowFocus: false }, mutations: { retry: false } } });
}

export const queryKeys = {
  profiles: () => ["profiles"] as const,
  profile: (id: string | null) => ["profile", id] as const,
  nodes: (profileId: string) => ["nodes", profileId] as const,
  node: (profileId: string, serial: string) => ["node", profileId, serial] as const,
  inventory: (profileId: string, serial: string, targetId: string) => ["inventory", profileId, serial, targetId] as const,
  standby: (controller: string) => ["standby", controller] as const,
  userConfig: () => ["user-config"] as const,
  systemInfo: () => ["system-info"] as const,
  agentStats: () => ["agent-stats"] as const,
  diagnostics: () => ["diagnostics"] as const,
  launchSupported: () => ["launch-supported"] as const,
  launchEnabled: () => ["launch-enabled"] as const,
};

export const profilePath = (id: string) => `/profiles/${encodeURIComponent(id)}`;
export const nodePath = (profileId: string, serial: string) => `${profilePath(profileId)}/nodes/${encodeURIComponent(serial)}`;

// The cached lists changed in place: by the events, and by the answers to changes.
export function updateProfiles(queryClient: QueryClient, change: (list: Profile[]) => Profile[]): void {
  queryClient.setQueryData(queryKeys.profiles(), change(queryClient.getQueryData<Profile[]>(queryKeys.profiles()) ?? []));
}

export function updateNodes(queryClient: QueryClient, profileId: string, change: (list: Node[]) => Node[]): void {
  queryClient.setQueryData(queryKeys.nodes(profileId), change(queryClient.getQueryData<Node[]>(queryKeys.nodes(profileId)) ?? []));
}

export function useProfileList() {
  const { client } = useApp();
  return useQuery({ queryKey: queryKeys.profiles(), queryFn: async () => toProfiles(await client.request("/profiles")) });
}

export function useProfile(id: string | null) {
  const { client } = useApp();
  return useQuery({
    queryKey: queryKeys.profile(id),
    queryFn: async () => toProfile(await client.request(profilePath(id!))),
    enabled: id !== null,
    gcTime: 0,
  });
}

// The profile's nodes without the own one; the node events keep the list current.
export function useNodes(profileId: string) {
  const { client } = useApp();
  return useQuery({
    queryKey: queryKeys.nodes(profileId),
    queryFn: async () => withoutSelf(toNodes(await client.request(`${profilePath(profileId)}/nodes`))),
    staleTime: Infinity,
  });
}

// The details of an open node, read every second.
export function useNodeDetails(profileId: string, serial: string) {
  const { client } = useApp();
  return useQuery({
    queryKey: queryKeys.node(profileId, serial),
    queryFn: async () => toNode(await client.request(nodePath(profileId, serial))),
    refetchInterval: 1000,
    gcTime: 0,
  });
}

const INVENTORY_PAGE_LIMIT = 200;

// The device inventory behind one target, paged by 200, read again on the scan schedule.
export function useInventory(profileId: string, serial: string, target: TargetRef) {
  const { client } = useApp();
  return useInfiniteQuery({
    queryKey: queryKeys.inventory(profileId, serial, target.id),
    initialPageParam: 0,
    queryFn: async ({ pageParam }) =>
      toInventoryEnvelope(
        await client.request(
          `${nodePath(profileId, serial)}/connectivity-targets/${encodeURIComponent(target.id)}/devices?limit=${INVENTORY_PAGE_LIMIT}&offset=${pageParam}`,
          { envelope: true, timeoutMs: 12_000 },
        ),
      ),
    getNextPageParam: (last) => (last.page.hasMore && last.page.nextOffset !== undefined ? last.page.nextOffset : undefined),
    staleTime: FRESH_MS,
    refetchInterval: (query) => {
      const first = query.state.data?.pages[0]?.data;
      return nextRefreshDelay(Date.now(), query.state.status === "error", first?.destination.type, first?.scan);
    },
    gcTime: 0,
  });
}

// What the join flow shows: the standby profile whose QR code joins it, or the profile of an
// agent that has joined already (a single-user agent has no standby profile then).
export interface JoinState {
  profile: Profile;
  joined: boolean;
}

// The standby profile for the controller, or for the agent's own one while it is empty.
export function useStandby(controller: string) {
  const { client } = useApp();
  return useQuery({
    queryKey: queryKeys.standby(controller),
    queryFn: async (): Promise<JoinState> => {
      try {
        const query = controller ? `?controller=${encodeURIComponent(controller)}` : "";
        return { profile: toProfile(await client.request(`/standby-profile${query}`)), joined: false };
      } catch (err) {
        if (!isApiError(err) || err.code !== "profile_not_found") throw err;
        const used = toProfile(await client.request("/used-profile"));
        return { profile: used, joined: used.isRegistered === true };
      }
    },
    gcTime: 0,
  });
}

export function useUserConfig() {
  const { client } = useApp();
  return useQuery({ queryKey: queryKeys.userConfig(), queryFn: async () => toUserConfig(await client.request("/user/config")) });
}

export function useSystemInfo() {
  const { client } = useApp();
  return useQuery({ queryKey: queryKeys.systemInfo(), queryFn: async () => toSystemInfo(await client.request("/system/info")) });
}

export function useAgentStats() {
  const { client } = useApp();
  return useQuery({
    queryKey: queryKeys.agentStats(),
    queryFn: async () => toAgentStats(await client.request("/agent/stats")),
    refetchInterval: 1500,
  });
}

// The diagnostics report as the agent gives it: any JSON, shown as it came.
export function useDiagnosticsReport() {
  const { client } = useApp();
  return useQuery({ queryKey: queryKeys.diagnostics(), queryFn: () => client.request<unknown>("/diagnostics"), gcTime: 0 });
}

// The desktop host's launch at login: whether it has it, and whether it is on.
export function useLaunchAtLogin() {
  const { desktop } = useApp();
  const supported = useQuery({ queryKey: queryKeys.launchSupported(), queryFn: () => desktop!.SupportsLaunchAtStart() });
  const enabled = useQuery({
    queryKey: queryKeys.launchEnabled(),
    queryFn: () => desktop!.LaunchAtStartEnabled?.() ?? Promise.resolve(false),
    enabled: supported.data === true,
  });
  return { supported, enabled };
}
