import { useState } from "react";
import { useTranslation } from "react-i18next";
import { switchedOn } from "../api/profileStatus";
import { useNavigation, type Location } from "../app/navigation";
import { useProfiles } from "../app/profiles";
import { ErrorPanel } from "../lib/ErrorPanel";
import { GearIcon, HomeIcon, MenuIcon, PlusIcon } from "../lib/icons";
import { readStored, writeStored } from "../lib/storage";
import { Switch } from "../lib/Switch";

function NavButton({ to, label, icon }: { to: Location; label: string; icon: React.ReactNode }) {
  const { location, go } = useNavigation();
  return (
    <button type="button" onClick={() => go(to)} aria-current={location === to ? "page" : undefined} className={`nav-item ${location === to ? "nav-item-active" : ""}`}>
      {icon}
      <span>{label}</span>
    </button>
  );
}

export function Sidebar() {
  const { t } = useTranslation();
  const { go } = useNavigation();
  const { profiles, listError, refetchList, selectedId, select, setActive, switching, streamState, reopenStream } = useProfiles();
  const [expanded, setExpanded] = useState(() => readStored("sidebar") !== "false");
  const toggle = () => {
    writeStored("sidebar", String(!expanded));
    setExpanded(!expanded);
  };
  return (
    <aside className={`flex flex-col gap-2 border-r border-slate-200 bg-slate-50 p-3 dark:border-slate-700 dark:bg-slate-950 ${expanded ? "w-72" : "w-16"}`}>
      <button type="button" className="icon-btn" aria-label={t("sidebar_toggle")} aria-expanded={expanded} onClick={toggle}>
        <MenuIcon />
      </button>
      <NavButton to="home" label={t("nav_home")} icon={<HomeIcon />} />
      <NavButton to="join_corva" label={t("nav_join")} icon={<PlusIcon />} />
      <NavButton to="settings" label={t("nav_settings")} icon={<GearIcon />} />
      {expanded && (
        <section aria-label={t("corvas")} className="mt-4 flex flex-col gap-1">
          <h2 className="px-2 text-xs font-semibold uppercase tracking-wide text-slate-500">{t("corvas")}</h2>
          {listError ? <ErrorPanel error={listError} onRetry={refetchList} /> : null}
          {streamState !== "ok" && streamState !== "pending" && <ErrorPanel error={null} errorKeyOverride={streamState} onRetry={reopenStream} />}
          {profiles?.length === 0 && <p className="px-2 text-sm text-slate-500">{t("no_corvas")}</p>}
          <ul data-testid="profile-list" className="flex flex-col gap-1">
            {profiles?.map((profile) => (
              <li key={profile.id} data-profile-id={profile.id} className={`flex items-center gap-2 rounded-lg px-2 py-1 ${profile.id === selectedId ? "bg-blue-100 dark:bg-blue-900" : ""}`}>
                <button
                  type="button"
                  className="flex-1 truncate text-left"
                  aria-current={profile.id === selectedId ? "true" : undefined}
                  onClick={() => {
                    select(profile.id);
                    go("home");
                  }}
                >
                  {profile.name}
                </button>
                <Switch
                  on={switchedOn(profile)}
                  disabled={profile.isRegistered === false || switching === profile.id}
                  label={t("switch_on_off")}
                  onChange={(on) => setActive(profile, on)}
                />
              </li>
            ))}
          </ul>
        </section>
      )}
    </aside>
  );
}
