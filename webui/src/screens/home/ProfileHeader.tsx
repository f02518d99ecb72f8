import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { toProfile, type Profile } from "../../api/records";
import { useApp } from "../../app/context";
import { useProfiles } from "../../app/profiles";
import { profilePath, queryKeys, useAgentStats } from "../../app/queries";
import { ErrorPanel } from "../../lib/ErrorPanel";
import { PencilIcon, TrashIcon } from "../../lib/icons";
import { Switch } from "../../lib/Switch";
import { ConfirmDialog, Dialog } from "../../ui/Dialog";

function ConnectedCount() {
  const { t } = useTranslation();
  const stats = useAgentStats();
  if (!stats.data) return null;
  return (
    <span data-testid="connected-count" className="text-sm text-slate-500">
      {t("nodes_connected", { count: stats.data.connectedPeers })}
    </span>
  );
}

export function ProfileHeader({ profile, registered, on }: { profile: Profile; registered: boolean; on: boolean }) {
  const { t } = useTranslation();
  const { client, desktop } = useApp();
  const queryClient = useQueryClient();
  const { setActive, switching } = useProfiles();
  const [dialog, setDialog] = useState<"rename" | "delete" | null>(null);
  const [name, setName] = useState(profile.name);
  const rename = useMutation({
    mutationFn: async () => toProfile(await client.request(profilePath(profile.id), { method: "PATCH", body: { name: name.trim() } })),
    onSuccess: (updated) => {
      queryClient.setQueryData(queryKeys.profile(profile.id), updated);
      void queryClient.invalidateQueries({ queryKey: queryKeys.profiles() });
      setDialog(null);
    },
  });
  const remove = useMutation({
    mutationFn: () => client.request<void>(profilePath(profile.id), { method: "DELETE" }),
    onSuccess: () => {
      void queryClient.invalidateQueries({ queryKey: queryKeys.profiles() });
      setDialog(null);
    },
  });
  const status = profile.status ?? "Unknown";
  return (
    <header className="flex flex-wrap items-center gap-4">
      <h1 className="heading mb-0" data-testid="profile-name">
        {profile.name}
      </h1>
      <span
        data-testid="profile-status"
        className="rounded-full bg-slate-100 px-2 py-0.5 text-sm dark:bg-slate-800"
        title={t(`tip_${status}`, { defaultValue: "" })}
      >
        {t(`status_${status}`)}
      </span>
      <Switch
        on={on}
        disabled={!registered || switching === profile.id}
        label={t("switch_on_off")}
        onChange={(next) => setActive(profile, next)}
      />
      {profile.status === "Up" && <ConnectedCount />}
      <span className="flex-1" />
      <button
        type="button"
        className="btn"
        onClick={() => {
          setName(profile.name);
          rename.reset();
          setDialog("rename");
        }}
      >
        <PencilIcon /> {t("edit")}
      </button>
      {desktop && (
        <button type="button" className="btn" onClick={() => setDialog("delete")}>
          <TrashIcon /> {t("delete")}
        </button>
      )}
      {dialog === "rename" && (
        <Dialog title={t("rename_title")} onClose={() => setDialog(null)}>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              rename.mutate();
            }}
            className="flex flex-col gap-3"
          >
            <label className="flex flex-col gap-1">
              <span>{t("name_label")}</span>
              <input className="input" value={name} onChange={(e) => setName(e.target.value)} autoFocus />
            </label>
            {rename.isError && <ErrorPanel error={rename.error} />}
            <div className="flex justify-end gap-2">
              <button type="button" className="btn" onClick={() => setDialog(null)}>
                {t("cancel")}
              </button>
              <button type="submit" className="btn-primary" disabled={name.trim() === "" || rename.isPending}>
                {t("save")}
              </button>
            </div>
          </form>
        </Dialog>
      )}
      {dialog === "delete" && (
        <ConfirmDialog
          title={t("delete")}
          text={t("confirm_delete", { name: profile.name })}
          confirm={t("delete")}
          cancel={t("cancel")}
          onConfirm={() => remove.mutate()}
          onClose={() => setDialog(null)}
        />
      )}
    </header>
  );
}
