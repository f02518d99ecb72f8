import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { isApiError } from "../api/errors";
import { toProfile, type Profile } from "../api/records";
import { useApp } from "../app/context";
import { useNavigation } from "../app/navigation";
import { useProfiles } from "../app/profiles";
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

// What the join flow shows: the standby profile whose QR code joins it, or the profile of an
// agent that has joined already (a single-user agent has no standby profile then).
interface JoinState {
  profile: Profile;
  joined: boolean;
}

export function JoinScreen() {
  const { t } = useTranslation();
  const { client } = useApp();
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
  const standby = useQuery({
    queryKey: ["standby", settled],
    queryFn: async (): Promise<JoinState> => {
      try {
        const profile = toProfile(
          await client.request(settled ? `/standby-profile?controller=${encodeURIComponent(settled)}` : "/standby-profile"),
        );
        return { profile, joined: false };
      } catch (err) {
        if (!isApiError(err) || err.code !== "profile_not_found") throw err;
        const used = toProfile(await client.request("/used-profile"));
        return { profile: used, joined: used.isRegistered === true };
      }
    },
    gcTime: 0,
  });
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
