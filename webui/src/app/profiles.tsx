// The profile list, kept current by the profile events, and the selected profile.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { loadSession } from "../api/session";
import { PROFILES_STREAM_RETRY } from "../api/sse";
import { LivenessWatch, PROBE_TIMEOUT_MS } from "../api/liveness";
import { followStream, realTimers } from "../api/stream";
import { sortByName, toProfile, type Profile } from "../api/records";
import { onDesktopEvent } from "../host/desktop";
import { readStored, writeStored } from "../lib/storage";
import { useApp } from "./context";
import { profilePath, queryKeys, updateProfiles, useProfileList } from "./queries";

export const PROFILE_EVENTS = ["profile.created", "profile.used", "profile.unused", "profile.updated", "profile.deleted"] as const;

// The state of the profile events: "pending" while they open, "ok" while they flow, else the
// key of their error.
export type StreamState = string;

export interface ProfilesState {
  profiles: Profile[] | undefined;
  listError: unknown;
  refetchList: () => void;
  selectedId: string | null;
  select: (id: string | null) => void;
  // The last profile created while the page was open.
  created: Profile | null;
  streamState: StreamState;
  reopenStream: () => void;
  setActive: (profile: Profile, on: boolean) => void;
  switching: string | null;
  // The agent stopped: its event stream ended and its health route does not answer.
  agentDown: boolean;
}

// Exported for the component tests, which give screens a profile state of their own.
export const ProfilesContext = createContext<ProfilesState | null>(null);

export function useProfiles(): ProfilesState {
  const state = useContext(ProfilesContext);
  if (!state) throw new Error("useProfiles outside ProfilesProvider");
  return state;
}

export function ProfilesProvider({ children }: { children: ReactNode }) {
  const { client, desktop } = useApp();
  const queryClient = useQueryClient();
  const list = useProfileList();
  const [selectedId, setSelectedId] = useState<string | null>(() => readStored("selected:profile"));
  const [created, setCreated] = useState<Profile | null>(null);
  const [streamState, setStreamState] = useState<StreamState>("pending");
  const [streamRound, setStreamRound] = useState(0);
  const held = useRef<{ type: string; data: unknown }[]>([]);
  const [agentDown, setAgentDown] = useState(false);
  const liveness = useRef<LivenessWatch | null>(null);
  const streamOpen = useRef(false);

  const select = useCallback((id: string | null) => {
    writeStored("selected:profile", id);
    setSelectedId(id);
  }, []);

  const apply = useCallback(
    (type: string, data: unknown) => {
      let brief: Profile;
      try {
        brief = toProfile(data);
      } catch {
        return;
      }
      const current = queryClient.getQueryData<Profile[]>(queryKeys.profiles()) ?? [];
      const known = current.some((p) => p.id === brief.id);
      const others = current.filter((p) => p.id !== brief.id);
      const stored = readStored("selected:profile");
      switch (type) {
        case "profile.created":
          queryClient.setQueryData(queryKeys.profiles(), sortByName([...others, brief]));
          // The stream's first burst repeats the profiles the list already holds.
          if (known) return;
          setCreated(brief);
          if (!desktop || brief.id === stored) select(brief.id);
          return;
        case "profile.used":
        case "profile.unused":
        case "profile.updated":
          queryClient.setQueryData(queryKeys.profiles(), sortByName([...others, brief]));
          if (brief.id === stored) void queryClient.invalidateQueries({ queryKey: queryKeys.profile(brief.id) });
          return;
        case "profile.deleted":
          queryClient.setQueryData(queryKeys.profiles(), others);
          if (brief.id === stored) select(null);
          return;
      }
    },
    [queryClient, desktop, select],
  );

  // Events that arrive before the list are held and applied after it.
  const listReady = list.data !== undefined;
  const receive = useCallback(
    (type: string, data: unknown) => {
      if (queryClient.getQueryData(queryKeys.profiles()) === undefined) held.current.push({ type, data });
      else apply(type, data);
    },
    [queryClient, apply],
  );
  useEffect(() => {
    if (!listReady) return;
    const waiting = held.current;
    held.current = [];
    for (const event of waiting) apply(event.type, event.data);
  }, [listReady, apply]);

  // With nothing stored the browser host selects the first profile. The choice is stored as
  // well, which a render must not do, so it waits for the effect.
  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- see above
    if (!desktop && list.data && list.data.length > 0 && readStored("selected:profile") === null) select(list.data[0].id);
  }, [desktop, list.data, select]);

  // Back from a stop, everything shown is read again and a stream that is not open reopens.
  useEffect(() => {
    const watch = new LivenessWatch(
      () => client.request("/health", { timeoutMs: PROBE_TIMEOUT_MS }).then(() => true),
      (down) => {
        setAgentDown(down);
        if (down) return;
        void queryClient.invalidateQueries();
        if (!streamOpen.current) {
          setStreamState("pending");
          setStreamRound((n) => n + 1);
        }
      },
      realTimers,
    );
    liveness.current = watch;
    return () => {
      watch.stop();
      liveness.current = null;
    };
  }, [client, queryClient]);
  const opened = useCallback(() => {
    streamOpen.current = true;
    liveness.current?.opened();
  }, []);
  const dropped = useCallback(() => {
    streamOpen.current = false;
    liveness.current?.dropped();
  }, []);

  useEffect(() => {
    if (desktop) {
      const offs = PROFILE_EVENTS.map((name) => onDesktopEvent(name, (payload) => receive(name, payload)));
      offs.push(
        onDesktopEvent("profile.bridge.status", (payload) => {
          const status = (payload as { status?: string } | null)?.status;
          if (status === "starting" || status === "stopping") setStreamState("pending");
          else if (status === "connected") {
            setStreamState("ok");
            opened();
          } else {
            setStreamState("profiles_binding_stream_error");
            if (status !== "stopped") dropped();
          }
        }),
      );
      const token = loadSession()?.accessToken;
      if (token) void desktop.StartProfilesEvents?.(token);
      return () => {
        offs.forEach((off) => off());
        void desktop.StopProfilesEvents?.();
      };
    }
    return followStream(client.base + "/events", PROFILES_STREAM_RETRY, {
      onEvent: (event) => {
        try {
          receive(event.type, JSON.parse(event.data));
        } catch {
          // An event whose data is no JSON is dropped.
        }
      },
      onOpen: () => {
        setStreamState("ok");
        opened();
      },
      onDrop: dropped,
      onGiveUp: () => setStreamState("profiles_stream_error"),
    });
  }, [client, desktop, receive, streamRound, opened, dropped]);

  const switcher = useMutation({
    mutationFn: async ({ profile, on }: { profile: Profile; on: boolean }) =>
      toProfile(await client.request(`${profilePath(profile.id)}/${on ? "up" : "down"}`, { method: "POST" })),
    onSuccess: (profile) => {
      updateProfiles(queryClient, (list) => sortByName(list.map((p) => (p.id === profile.id ? { ...p, ...profile } : p))));
      queryClient.setQueryData(queryKeys.profile(profile.id), profile);
      // The last active profile may have changed.
      void queryClient.invalidateQueries({ queryKey: queryKeys.userConfig() });
    },
  });

  const state: ProfilesState = {
    profiles: list.data,
    listError: list.error,
    refetchList: () => void list.refetch(),
    selectedId,
    select,
    created,
    streamState,
    reopenStream: () => {
      setStreamState("pending");
      setStreamRound((n) => n + 1);
    },
    setActive: (profile, on) => switcher.mutate({ profile, on }),
    switching: switcher.isPending ? (switcher.variables?.profile.id ?? null) : null,
    agentDown,
  };
  return <ProfilesContext.Provider value={state}>{children}</ProfilesContext.Provider>;
}
