import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { Profile } from "../api/records";
import { useNavigation } from "../app/navigation";
import { useProfiles } from "../app/profiles";
import { useStandby } from "../app/queries";
import { ErrorPanel } from "../lib/ErrorPanel";
import { ChevronIcon } from "../lib/icons";
import { Loading } from "../lib/Loading";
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
  const { go } = useNavigation();
  const { created, select, profiles } = useProfiles();
  const [open, setOpen] = useState(false);
  // Empty until typed: the agent then answers for the controller it is configured with.
  const [typed, setTyped] = useState<string | null>(null);
  const settled = useSettled((typed ?? "").trim(), 1000);
  // Only a profile created while this screen is open is confirmed.
  const createdAtOpen = useRef(created);
  const [confirming, setConfirming] = useState<Profile | null>(null);
  useEffect(() => {
    if (created && created !== createdAtOpen.current) setConfirming(created);
  }, [created]);
  const standby = useStandby(settled);
  // The standby profile registers in place (a single-user agent's system profile).
  const shownId = standby.data && !standby.data.joined ? standby.data.profile.id : null;
  const registered = profiles?.find((p) => p.id === shownId && p.isRegistered === true);
  // Each registered record is confirmed once, as it first appears.
  const [seenRegistered, setSeenRegistered] = useState<Profile | undefined>(undefined);
  if (registered !== seenRegistered) {
    setSeenRegistered(registered);
    if (registered) setConfirming(registered);
  }
  if (confirming) {
    return (
      <section className="card max-w-lg" aria-labelledby="join-title" data-testid="join-done">
        <h1 id="join-title" className="heading">
          {t("all_set")}
        </h1>
        <p>{t("all_set_text", { name: confirming.name })}</p>
        <div className="mt-4 flex flex-wrap gap-2">
          <button
            type="button"
            className="btn-primary"
            onClick={() => {
              select(confirming.id);
              go("home");
            }}
          >
            {t("show_corva")}
          </button>
          <button
            type="button"
            className="btn"
            onClick={() => {
              createdAtOpen.current = created;
              setConfirming(null);
              void standby.refetch();
            }}
          >
            {t("join_another")}
          </button>
        </div>
      </section>
    );
  }
  const controller = typed ?? standby.data?.profile.controller ?? "";
  return (
    <section className="card max-w-lg" aria-labelledby="join-title">
      <h1 id="join-title" className="heading">
        {t("join_title")}
      </h1>
      {standby.data?.joined ? (
        <p data-testid="already-joined">{t("already_joined", { name: standby.data.profile.name })}</p>
      ) : (
        <p className="mb-4 text-slate-600 dark:text-slate-300">{t("join_hint")}</p>
      )}
      {standby.isPending && <Loading onRetry={() => void standby.refetch()} />}
      {standby.isError && <ErrorPanel error={standby.error} onRetry={() => void standby.refetch()} />}
      {standby.data && !standby.data.joined && <QrImage profile={standby.data.profile} label={t("registration_qr")} />}
      <button type="button" className="mt-4 flex items-center gap-1 text-sm" aria-expanded={open} onClick={() => setOpen(!open)}>
        <ChevronIcon open={open} /> {t("controller_configuration")}
      </button>
      {open && (
        <input
          className="input mt-2 w-full"
          aria-label={t("controller_configuration")}
          value={controller}
          onChange={(e) => setTyped(e.target.value)}
        />
      )}
    </section>
  );
}
