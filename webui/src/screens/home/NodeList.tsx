import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { loadSession } from "../../api/session";
import { NODES_STREAM_RETRY } from "../../api/sse";
import { followStream } from "../../api/stream";
import { useApp } from "../../app/context";
import { profilePath, updateNodes, useNodes } from "../../app/queries";
import { onDesktopEvent } from "../../host/desktop";
import { ErrorPanel } from "../../lib/ErrorPanel";
import { SearchIcon } from "../../lib/icons";
import { Loading } from "../../lib/Loading";
import { NodeRow } from "./NodeRow";
import { applyNodeEvent, NODE_EVENTS } from "./nodeEvents";

// Follows the node events of the profile into the cached list; the result is the stream's error
// key, or null.
function useNodeEvents(profileId: string): string | null {
  const { client, desktop } = useApp();
  const queryClient = useQueryClient();
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let replace = true;
    const receive = (type: string, data: unknown) => {
      try {
        updateNodes(queryClient, profileId, (list) => applyNodeEvent(list, type, data, replace && type === "nodes.updated"));
      } catch {
        return;
      }
      if (type === "nodes.updated") replace = false;
    };
    if (desktop) {
      const offs = NODE_EVENTS.map((name) => onDesktopEvent(name, (payload) => receive(name, payload)));
      offs.push(
        onDesktopEvent("nodes.bridge.status", (payload) => {
          const status = (payload as { status?: string } | null)?.status;
          if (status === "connected") {
            replace = true;
            setError(null);
          } else if (status !== "starting" && status !== "stopping" && status !== "stopped") setError("nodes_binding_stream_error");
        }),
      );
      const token = loadSession()?.accessToken;
      if (token) void desktop.StartNodesEvents?.(token, profileId);
      return () => {
        offs.forEach((off) => off());
        void desktop.StopNodesEvents?.();
      };
    }
    return followStream(`${client.base}${profilePath(profileId)}/events`, NODES_STREAM_RETRY, {
      onOpen: () => {
        replace = true;
      },
      onEvent: (event) => {
        try {
          receive(event.type, JSON.parse(event.data));
        } catch {
          // An event whose data is no JSON is dropped.
        }
      },
    });
  }, [client, desktop, profileId, queryClient]);
  return error;
}

export function NodeList({ profileId }: { profileId: string }) {
  const { t } = useTranslation();
  const [search, setSearch] = useState("");
  const [favorites, setFavorites] = useState(false);
  const nodes = useNodes(profileId);
  const streamError = useNodeEvents(profileId);
  const shown = useMemo(() => {
    const needle = search.trim().toLowerCase();
    return (nodes.data ?? []).filter(
      (node) =>
        (!favorites || node.isFavorite) &&
        (needle === "" || [node.name, node.address, node.fqdn ?? ""].some((v) => v.toLowerCase().includes(needle))),
    );
  }, [nodes.data, search, favorites]);
  return (
    <section className="flex flex-col gap-3" aria-label="nodes">
      <div className="flex flex-wrap items-center gap-3">
        <label className="input flex flex-1 items-center gap-2">
          <SearchIcon />
          <input
            className="flex-1 bg-transparent outline-none"
            placeholder={t("search_node")}
            aria-label={t("search_node")}
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </label>
        <label className="flex items-center gap-2">
          <input type="checkbox" checked={favorites} onChange={(e) => setFavorites(e.target.checked)} />
          {t("favorites_only")}
        </label>
      </div>
      {streamError && <ErrorPanel error={null} errorKeyOverride={streamError} />}
      {nodes.isError && <ErrorPanel error={nodes.error} onRetry={() => void nodes.refetch()} />}
      {nodes.isPending && <Loading onRetry={() => void nodes.refetch()} />}
      {nodes.data && shown.length === 0 && <p className="text-slate-500">{t("no_nodes")}</p>}
      <ul data-testid="node-list" className="flex flex-col gap-2">
        {shown.map((node) => (
          <NodeRow key={node.serial} profileId={profileId} node={node} />
        ))}
      </ul>
    </section>
  );
}
