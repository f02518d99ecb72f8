import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { toNode, type Node, type TargetRef } from "../../api/records";
import { useApp } from "../../app/context";
import { nodePath, queryKeys } from "../../app/queries";
import { ErrorPanel } from "../../lib/ErrorPanel";
import { Switch } from "../../lib/Switch";
import { Inventory } from "./Inventory";

const TARGET_STATES = ["active", "partial", "inactive", "available", "unavailable", "blocked", "unverified", "unknown"];

function targetState(target: TargetRef): string {
  const state = target.effectiveStatus.toLowerCase();
  return TARGET_STATES.includes(state) ? state : "unknown";
}

function allowedTraffic(target: TargetRef): string {
  return (target.routes ?? [])
    .map((route) => {
      const selector = route.trafficSelector;
      const ports = selector?.destinationPorts?.join(",");
      return [route.allowedIp, selector?.protocol, ports].filter(Boolean).join(" ");
    })
    .join("; ");
}

// The node's remote-maintenance targets with their switches; a change writes the node's whole
// selection.
export function Targets({ profileId, node }: { profileId: string; node: Node }) {
  const { t } = useTranslation();
  const { client } = useApp();
  const queryClient = useQueryClient();
  const [inventory, setInventory] = useState<TargetRef | null>(null);
  const targets = node.connectivity?.targets ?? node.connectivity?.targetRefs ?? [];
  const write = useMutation({
    mutationFn: async (selectedTargetIds: string[]) =>
      toNode(
        await client.request(`${nodePath(profileId, node.serial)}/connectivity-targets`, {
          method: "PUT",
          body: { selectedTargetIds },
        }),
      ),
    onSuccess: (updated) => queryClient.setQueryData(queryKeys.node(profileId, node.serial), updated),
  });
  const toggle = (target: TargetRef, on: boolean) => {
    const selected = targets.filter((x) => x.isSelected && x.id !== target.id).map((x) => x.id);
    write.mutate(on ? [...selected, target.id] : selected);
  };
  return (
    <section aria-label={t("remote_maintenance")} className="flex flex-col gap-2">
      <h3 className="font-semibold">{t("remote_maintenance")}</h3>
      {targets.length === 0 && <p className="text-sm text-slate-500">{t("no_targets")}</p>}
      {write.isError && <ErrorPanel error={write.error} />}
      <ul className="flex flex-col gap-2">
        {targets.map((target) => {
          const state = targetState(target);
          const permanent = target.connectivityClasses.includes("permanent");
          const description =
            permanent && (state === "active" || state === "inactive") ? t(`target_permanent_${state}`) : t(`target_desc_${state}`);
          const traffic = allowedTraffic(target);
          return (
            <li
              key={target.id}
              data-target-id={target.id}
              className="flex flex-wrap items-center gap-3 rounded border border-slate-200 p-2 dark:border-slate-700"
            >
              <span className="font-medium">{target.name || target.id}</span>
              <span className="text-sm" title={description}>
                {t(`target_${state}`)}
              </span>
              <span className="flex-1 text-xs text-slate-500">
                {description}
                {traffic && ` · ${t("allowed_traffic")}: ${traffic}`}
              </span>
              {target.canQueryDevices && (
                <button type="button" className="btn" onClick={() => setInventory(inventory?.id === target.id ? null : target)}>
                  {t("inventory")}
                </button>
              )}
              {target.canSelect && (
                <Switch
                  on={target.isSelected}
                  disabled={write.isPending}
                  label={target.name || target.id}
                  onChange={(on) => toggle(target, on)}
                />
              )}
            </li>
          );
        })}
      </ul>
      {inventory && <Inventory profileId={profileId} serial={node.serial} target={inventory} />}
    </section>
  );
}
