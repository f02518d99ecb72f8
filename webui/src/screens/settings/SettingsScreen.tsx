import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { toUserConfig } from "../../api/records";
import { useApp } from "../../app/context";
import { useProfiles } from "../../app/profiles";
import { queryKeys, useLaunchAtLogin, useSystemInfo, useUserConfig } from "../../app/queries";
import { useTheme, type Theme } from "../../app/theme";
import { openExternal } from "../../host/desktop";
import { ErrorPanel } from "../../lib/ErrorPanel";
import { PRIVACY_URL, TERMS_URL } from "../../lib/product";
import { Switch } from "../../lib/Switch";
import { Dropdown } from "../../ui/Dropdown";
import { DiagnosticsDialog } from "./DiagnosticsDialog";

const LAST_ACTIVE = "";

function LaunchOnLogin() {
  const { t } = useTranslation();
  const { desktop } = useApp();
  const queryClient = useQueryClient();
  const { supported, enabled } = useLaunchAtLogin();
  const set = useMutation({
    mutationFn: (on: boolean) => desktop!.SetLaunchAtStartEnabled?.(on) ?? Promise.resolve(),
    onSuccess: () => void queryClient.invalidateQueries({ queryKey: queryKeys.launchEnabled() }),
  });
  return (
    <div className="flex items-center justify-between gap-3">
      <span>{t("launch_on_login")}</span>
      {supported.data === true ? (
        <Switch on={enabled.data === true} disabled={set.isPending} label={t("launch_on_login")} onChange={(on) => set.mutate(on)} />
      ) : (
        <span className="text-sm text-slate-500">{t("launch_unavailable")}</span>
      )}
    </div>
  );
}

// The launch preset: off ("disconnected") or on, with the last active or one chosen profile.
function AutomaticConnection() {
  const { t } = useTranslation();
  const { client } = useApp();
  const queryClient = useQueryClient();
  const { profiles } = useProfiles();
  const config = useUserConfig();
  const save = useMutation({
    mutationFn: async (launchPreset: { mode: string; profileId?: string | null }) =>
      toUserConfig(await client.request("/user/config", { method: "PATCH", body: { launchPreset } })),
    onSuccess: (updated) => queryClient.setQueryData(queryKeys.userConfig(), updated),
  });
  const mode = config.data?.launchPreset?.mode ?? "disconnected";
  const on = mode !== "disconnected";
  const chosen = mode === "specificProfile" ? (config.data?.launchPreset?.profileId ?? LAST_ACTIVE) : LAST_ACTIVE;
  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center justify-between gap-3">
        <span>{t("automatic_connection")}</span>
        <Switch
          on={on}
          disabled={!config.data || save.isPending}
          label={t("automatic_connection")}
          onChange={(next) => save.mutate({ mode: next ? "resumeLastActive" : "disconnected" })}
        />
      </div>
      {on && (
        <Dropdown
          label={t("connect_at_start")}
          value={chosen}
          disabled={save.isPending}
          choices={[
            { value: LAST_ACTIVE, label: t("last_active_profile") },
            ...(profiles ?? []).map((p) => ({ value: p.id, label: p.name })),
          ]}
          onChange={(value) =>
            save.mutate(
              value === LAST_ACTIVE ? { mode: "resumeLastActive", profileId: null } : { mode: "specificProfile", profileId: value },
            )
          }
        />
      )}
      {save.isError && <ErrorPanel error={save.error} />}
    </div>
  );
}

export default function SettingsScreen() {
  const { t } = useTranslation();
  const { desktop } = useApp();
  const { theme, setTheme } = useTheme();
  const [diagnostics, setDiagnostics] = useState(false);
  const info = useSystemInfo();
  return (
    <div className="flex max-w-xl flex-col gap-6">
      <h1 className="heading">{t("nav_settings")}</h1>
      <section className="card flex flex-col gap-3">
        <Dropdown
          label={t("theme")}
          value={theme}
          choices={(["system", "light", "dark"] as Theme[]).map((value) => ({ value, label: t(`theme_${value}`) }))}
          onChange={(value) => setTheme(value as Theme)}
        />
      </section>
      {desktop && (
        <section className="card flex flex-col gap-3">
          <LaunchOnLogin />
          <AutomaticConnection />
        </section>
      )}
      <section className="card flex flex-col gap-3">
        <h2 className="font-semibold">{t("about")}</h2>
        {info.data && <p data-testid="version">{t("version", { version: info.data.version })}</p>}
        <button type="button" className="btn self-start" onClick={() => setDiagnostics(true)}>
          {t("send_diagnostics")}
        </button>
        <div className="flex gap-4 text-sm">
          <a
            className="link"
            href={TERMS_URL}
            onClick={(e) => {
              e.preventDefault();
              openExternal(TERMS_URL);
            }}
          >
            {t("terms")}
          </a>
          <a
            className="link"
            href={PRIVACY_URL}
            onClick={(e) => {
              e.preventDefault();
              openExternal(PRIVACY_URL);
            }}
          >
            {t("privacy")}
          </a>
        </div>
      </section>
      {diagnostics && <DiagnosticsDialog onClose={() => setDiagnostics(false)} />}
    </div>
  );
}
