import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toProfile } from "../api/records";
import { useApp } from "../app/context";
import { useNavigation } from "../app/navigation";
import { useProfiles } from "../app/profiles";
import { ErrorPanel } from "../lib/ErrorPanel";
import { ChevronIcon } from "../lib/icons";
import { Loading } from "../lib/Loading";
import { DEFAULT_CONTROLLER_HOST } from "../lib/product";
import { QrImage } from "../lib/QrImage";

// The controller as typed, sent 1 s after the last change.
function useSettled(value: string, delayMs: number): string {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(value), delayMs);
    return () => clearTimeout(timer);
  }, [value, delayMs]);
  return settled;
}

export function JoinScreen() {
  const { t } = useTranslation();
  const { client } = useApp();
  const { go } = useNavigation();
  const { created, select } = useProfiles();
  const [open, setOpen] = useState(false);
  const [controller, setController] = useState(DEFAULT_CONTROLLER_HOST);
  const settled = useSettled(controller.trim(), 1000);
  // Only a profile created while this screen is open is confirmed.
  const createdAtOpen = useRef(created);
  const [confirming, setConfirming] = useState(false);
  useEffect(() => {
    if (created && created !== createdAtOpen.current) setConfirming(true);
  }, [created]);
  const standby = useQuery({
    queryKey: ["standby", settled],
    queryFn: async () => toProfile(await client.request(settled ? `/standby-profile?controller=${encodeURIComponent(settled)}` : "/standby-profile")),
    gcTime: 0,
  });
  if (confirming && created) {
    return (
      <section className="card max-w-lg" aria-labelledby="join-title">
        <h1 id="join-title" className="heading">{t("all_set")}</h1>
        <p>{t("all_set_text", { name: created.name })}</p>
        <div className="mt-4 flex gap-2">
          <button type="button" className="btn-primary" onClick={() => { select(created.id); go("home"); }}>{t("show_corva")}</button>
          <button type="button" className="btn" onClick={() => { createdAtOpen.current = created; setConfirming(false); }}>{t("join_another")}</button>
        </div>
      </section>
    );
  }
  return (
    <section className="card max-w-lg" aria-labelledby="join-title">
      <h1 id="join-title" className="heading">{t("join_title")}</h1>
      <p className="mb-4 text-slate-600 dark:text-slate-300">{t("join_hint")}</p>
      {standby.isPending && <Loading onRetry={() => void standby.refetch()} />}
      {standby.isError && <ErrorPanel error={standby.error} onRetry={() => void standby.refetch()} />}
      {standby.data && <QrImage profile={standby.data} label={t("registration_qr")} />}
      <button type="button" className="mt-4 flex items-center gap-1 text-sm" aria-expanded={open} onClick={() => setOpen(!open)}>
        <ChevronIcon open={open} /> {t("controller_configuration")}
      </button>
      {open && <input className="input mt-2 w-full" aria-label={t("controller_configuration")} value={controller} onChange={(e) => setController(e.target.value)} />}
    </section>
  );
}
