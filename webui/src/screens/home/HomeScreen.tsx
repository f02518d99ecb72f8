import { useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { switchedOn } from "../../api/profileStatus";
import { useProfiles } from "../../app/profiles";
import { queryKeys, useProfile } from "../../app/queries";
import { ErrorPanel } from "../../lib/ErrorPanel";
import { Loading } from "../../lib/Loading";
import { QrImage } from "../../lib/QrImage";
import { NodeList } from "./NodeList";
import { ProfileHeader } from "./ProfileHeader";

export default function HomeScreen() {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const { selectedId, profiles } = useProfiles();
  const profile = useProfile(selectedId);
  // The list's brief is newer than the read while events arrive.
  const brief = profiles?.find((p) => p.id === selectedId);
  const shown = profile.data ? { ...profile.data, ...brief } : undefined;
  const on = shown ? switchedOn(shown) : false;
  useEffect(() => {
    // Switching off drops the cached node list.
    if (!on && selectedId) queryClient.removeQueries({ queryKey: queryKeys.nodes(selectedId) });
  }, [on, selectedId, queryClient]);
  if (selectedId === null) return <p className="text-slate-500">{profiles?.length === 0 ? t("no_corvas") : null}</p>;
  if (profile.isError) return <ErrorPanel error={profile.error} onRetry={() => void profile.refetch()} />;
  if (!shown) return <Loading onRetry={() => void profile.refetch()} />;
  const registered = shown.isRegistered ?? shown.registration?.isRegistered ?? false;
  return (
    <div className="flex flex-col gap-6">
      <ProfileHeader profile={shown} registered={registered} on={on} />
      {!registered ? (
        <section className="card" aria-labelledby="link-title">
          <h2 id="link-title" className="heading">
            {t("link_device")}
          </h2>
          <ol className="mb-4 list-decimal pl-6">
            <li>{t("link_step_1")}</li>
            <li>{t("link_step_2")}</li>
            <li>{t("link_step_3")}</li>
          </ol>
          <QrImage profile={shown} label={t("registration_qr")} />
        </section>
      ) : on ? (
        <NodeList profileId={shown.id} />
      ) : (
        <p className="text-slate-500">{t("switched_off")}</p>
      )}
    </div>
  );
}
