import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { isApiError } from "../../api/errors";
import { toNode, type Node } from "../../api/records";
import { useApp } from "../../app/context";
import { nodePath, updateNodes, useNodeDetails } from "../../app/queries";
import { ErrorPanel } from "../../lib/ErrorPanel";
import { durationText, linkStatusKey, throughputText } from "../../lib/formats";
import { ChevronIcon, StarIcon } from "../../lib/icons";
import { Targets } from "./Targets";

// A rate in bits per second while the link is up.
function rate(node: Node, value: number | undefined): string {
  if (node.effectiveLinkStatus !== "up") return "—";
  return throughputText(value ?? 0);
}

function isNotFound(error: unknown): boolean {
  return isApiError(error) && (error.status === "404" || error.code === "not_found");
}

// The details of an open node, read every second; a 404 removes the node from the page.
function NodeDetails({ profileId, node }: { profileId: string; node: Node }) {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const details = useNodeDetails(profileId, node.serial);
  useEffect(() => {
    if (!isNotFound(details.error)) return;
    updateNodes(queryClient, profileId, (list) => list.filter((n) => n.serial !== node.serial));
  }, [details.error, profileId, node.serial, queryClient]);
  const shown = details.data ?? node;
  const rows: [string, string][] = [
    [t("address"), shown.address || "—"],
    [t("host_name"), shown.fqdn || "—"],
    [t("connection_status"), t(linkStatusKey(shown))],
    [t("latency"), (shown.latency !== undefined && durationText(shown.latency)) || "—"],
    [t("traffic_in"), rate(shown, shown.throughput?.rxBps)],
    [t("traffic_out"), rate(shown, shown.throughput?.txBps)],
    [t("last_connection"), shown.linkToggleDate ? new Date(shown.linkToggleDate).toLocaleString() : "—"],
  ];
  return (
    <div className="mt-3 flex flex-col gap-3" data-testid="node-details">
      {details.isError && !isNotFound(details.error) && <ErrorPanel error={details.error} onRetry={() => void details.refetch()} />}
      <dl className="grid grid-cols-2 gap-x-6 gap-y-1 text-sm sm:grid-cols-4">
        {rows.map(([label, value]) => (
          <div key={label} className="contents">
            <dt className="text-slate-500">{label}</dt>
            <dd data-label={label} className="break-words">
              {value}
            </dd>
          </div>
        ))}
      </dl>
      <Targets profileId={profileId} node={shown} />
    </div>
  );
}

export function NodeRow({ profileId, node }: { profileId: string; node: Node }) {
  const { t } = useTranslation();
  const { client } = useApp();
  const queryClient = useQueryClient();
  const [open, setOpen] = useState(false);
  const favorite = useMutation({
    mutationFn: async (isFavorite: boolean) =>
      toNode(await client.request(nodePath(profileId, node.serial), { method: "PATCH", body: { isFavorite } })),
    onSuccess: (updated) =>
      updateNodes(queryClient, profileId, (list) =>
        list.map((n) => (n.serial === updated.serial ? { ...n, isFavorite: updated.isFavorite } : n)),
      ),
  });
  return (
    <li data-serial={node.serial} className="card py-3">
      <div className="flex items-center gap-3">
        <button type="button" aria-expanded={open} aria-label={t("details")} onClick={() => setOpen(!open)}>
          <ChevronIcon open={open} />
        </button>
        <span className="flex-1 font-medium">{node.name || node.serial}</span>
        <span
          className="text-sm text-slate-500"
          data-testid="link-status"
          data-link-status={node.effectiveLinkStatus || node.linkStatus || node.nodeStatus || ""}
        >
          {t(linkStatusKey(node))}
        </span>
        <button
          type="button"
          aria-pressed={node.isFavorite}
          aria-label={t("favorite")}
          className={node.isFavorite ? "text-amber-500" : "text-slate-400"}
          onClick={() => favorite.mutate(!node.isFavorite)}
        >
          <StarIcon filled={node.isFavorite} />
        </button>
      </div>
      {favorite.isError && <ErrorPanel error={favorite.error} />}
      {open && <NodeDetails profileId={profileId} node={node} />}
    </li>
  );
}
