import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import type { TargetRef } from "../../api/records";
import { queryKeys, useInventory } from "../../app/queries";
import { openExternal } from "../../host/desktop";
import { inPrefix, portAllowed, validPort } from "../../inventory/address";
import { deviceHost, serviceAction, type ServiceAction } from "../../inventory/serviceAction";
import { ErrorPanel } from "../../lib/ErrorPanel";
import { Loading } from "../../lib/Loading";
import { Dialog } from "../../ui/Dialog";
import { Dropdown } from "../../ui/Dropdown";

function ActionButton({ action }: { action: ServiceAction }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  if (action.kind === "url") {
    return (
      <a
        href={action.text}
        target="_blank"
        rel="noopener noreferrer"
        className="link"
        onClick={(e) => {
          e.preventDefault();
          openExternal(action.text);
        }}
      >
        {action.text}
      </a>
    );
  }
  return (
    <button
      type="button"
      className="btn font-mono text-xs"
      data-copy={action.text}
      onClick={() => {
        void navigator.clipboard?.writeText(action.text).then(() => setCopied(true));
      }}
    >
      {action.text} · {copied ? t("copied") : t("copy")}
    </button>
  );
}

function OtherDialog({ target, prefixes, onClose }: { target: TargetRef; prefixes: string[]; onClose: () => void }) {
  const { t } = useTranslation();
  const [address, setAddress] = useState("");
  const [protocol, setProtocol] = useState("https");
  const [portText, setPortText] = useState("");
  const trimmed = address.trim();
  const port = portText === "" ? null : validPort(portText);
  const ports = target.routes?.flatMap((route) => route.trafficSelector?.destinationPorts ?? []);
  const valid = prefixes.some((prefix) => inPrefix(trimmed, prefix)) && (portText === "" || (port !== null && portAllowed(port, ports)));
  const host = deviceHost({ address: trimmed });
  const url = host && `${protocol}://${host}${port !== null ? `:${port}` : ""}`;
  return (
    <Dialog title={t("other_title")} onClose={onClose}>
      <div className="flex flex-col gap-3">
        <label className="flex flex-col gap-1">
          <span>{t("address")}</span>
          <input className="input" value={address} onChange={(e) => setAddress(e.target.value)} />
        </label>
        <Dropdown
          label={t("protocol")}
          value={protocol}
          choices={[
            { value: "https", label: "HTTPS" },
            { value: "http", label: "HTTP" },
          ]}
          onChange={setProtocol}
        />
        <label className="flex flex-col gap-1">
          <span>{t("port")}</span>
          <input className="input" inputMode="numeric" value={portText} onChange={(e) => setPortText(e.target.value.trim())} />
        </label>
        {!valid && trimmed !== "" && <p className="text-sm text-red-600">{t("other_invalid", { prefix: prefixes.join(", ") })}</p>}
        <button type="button" className="btn-primary" disabled={!valid || !url} onClick={() => url && openExternal(url)}>
          {t("open_in_browser")}
        </button>
      </div>
    </Dialog>
  );
}

// The device inventory behind one target, paged by 200, read again on the scan schedule.
export function Inventory({ profileId, serial, target }: { profileId: string; serial: string; target: TargetRef }) {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const [other, setOther] = useState(false);
  const inventory = useInventory(profileId, serial, target);
  const pages = inventory.data?.pages ?? [];
  // Pages from different providing nodes: start over.
  const mixed = new Set(pages.map((p) => p.data.dstNodeId)).size > 1;
  useEffect(() => {
    if (mixed) void queryClient.resetQueries({ queryKey: queryKeys.inventory(profileId, serial, target.id) });
  }, [mixed, queryClient, profileId, serial, target.id]);
  const first = pages[0]?.data;
  const last = pages[pages.length - 1]?.page;
  return (
    <section aria-label={t("inventory")} data-testid="inventory" className="card flex flex-col gap-3">
      {inventory.isError && <ErrorPanel error={inventory.error} onRetry={() => void inventory.refetch()} />}
      {inventory.isPending && <Loading onRetry={() => void inventory.refetch()} />}
      {first && (
        <header className="flex flex-wrap items-center gap-3 text-sm">
          <span>
            {t("inventory_header", {
              state: t(`scan_state_${first.scan.state}`, { defaultValue: first.scan.state }),
              coverage: t(`coverage_${first.scan.coverage}`, { defaultValue: first.scan.coverage }),
            })}
          </span>
          {first.scan.isStale && <span className="text-amber-600">{t("inventory_stale")}</span>}
          {first.dstNodeId && <span className="text-slate-500">{t("inventory_provider", { node: first.dstNodeId })}</span>}
          <span className="flex-1" />
          <button type="button" className="btn" onClick={() => setOther(true)}>
            {t("other")}
          </button>
        </header>
      )}
      {first && pages.every((p) => p.data.devices.length === 0) && <p className="text-slate-500">{t("inventory_empty")}</p>}
      <ul className="flex flex-col gap-2">
        {pages
          .flatMap((p) => p.data.devices)
          .map((device) => (
            <li
              key={device.id}
              data-device-id={device.id}
              className="flex flex-col gap-1 border-b border-slate-200 pb-2 dark:border-slate-700"
            >
              <span className="font-medium">{deviceHost(device) ?? device.address}</span>
              <div className="flex flex-wrap gap-2">
                {device.services.map((service) => {
                  const action = serviceAction(device, service);
                  return action && <ActionButton key={`${service.protocol}/${service.port}`} action={action} />;
                })}
              </div>
            </li>
          ))}
      </ul>
      {last?.hasMore && (
        <button
          type="button"
          className="btn self-start"
          disabled={inventory.isFetchingNextPage}
          onClick={() => void inventory.fetchNextPage()}
        >
          {t("load_more")}
        </button>
      )}
      {other && first && <OtherDialog target={target} prefixes={first.destination.prefixes} onClose={() => setOther(false)} />}
    </section>
  );
}
