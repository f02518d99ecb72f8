import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { switchedOn } from "../api/profileStatus";
import { useNavigation, type Location } from "../app/navigation";
import { useProfiles } from "../app/profiles";
import { ErrorPanel } from "../lib/ErrorPanel";
import { GearIcon, HomeIcon, MenuIcon, PlusIcon } from "../lib/icons";
import { readStored, writeStored } from "../lib/storage";
import { Switch } from "../lib/Switch";

function NavButton({
  to,
  label,
  icon,
  expanded,
  onGo,
}: {
  to: Location;
  label: string;
  icon: React.ReactNode;
  expanded: boolean;
  onGo: () => void;
}) {
  const { location, go } = useNavigation();
  return (
    <button
      type="button"
      onClick={() => {
        go(to);
        onGo();
      }}
      aria-current={location === to ? "page" : undefined}
      aria-label={label}
      className={`nav-item ${location === to ? "nav-item-active" : ""}`}
    >
      {icon}
      <span className={expanded ? "" : "sr-only"}>{label}</span>
    </button>
  );
}

// Below this width the side bar starts collapsed and, opened, lies over the content.
const NARROW = "(max-width: 767px)";

function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => window.matchMedia(NARROW).matches);
  useEffect(() => {
    const query = window.matchMedia(NARROW);
    const changed = () => setNarrow(query.matches);
    query.addEventListener("change", changed);
    return () => query.removeEventListener("change", changed);
  }, []);
  return narrow;
}

export function Sidebar() {
  const { t } = useTranslation();
  const { go } = useNavigation();
  const { profiles, listError, refetchList, selectedId, select, setActive, switching, streamState, reopenStream, agentDown } =
    useProfiles();
  const narrow = useNarrow();
  const [stored, setStored] = useState(() => readStored("sidebar") !== "false");
  // On a narrow screen the side bar opens only for a while and its state is not stored.
  const [narrowOpen, setNarrowOpen] = useState(false);
  const expanded = narrow ? narrowOpen : stored;
  const toggle = () => {
    if (narrow) {
      setNarrowOpen(!narrowOpen);
      return;
    }
    writeStored("sidebar", String(!stored));
    setStored(!stored);
  };
  const closeOverlay = () => setNarrowOpen(false);
  const overlay = narrow && expanded;
  return (
    <>
      {overlay && <div className="fixed inset-0 z-10 bg-slate-900/40" aria-hidden="true" onClick={closeOverlay} />}
      {/* The rail keeps its place while the opened bar lies over the content. */}
      {overlay && <div className="w-16 shrink-0" aria-hidden="true" />}
      <aside
        data-testid="sidebar"
        className={`flex shrink-0 flex-col gap-2 border-r border-slate-200 bg-slate-50 p-3 dark:border-slate-700 dark:bg-slate-950 ${expanded ? "w-72" : "w-16"} ${overlay ? "fixed inset-y-0 left-0 z-20 overflow-auto shadow-xl" : ""}`}
      >
        <button type="button" className="icon-btn" aria-label={t("sidebar_toggle")} aria-expanded={expanded} onClick={toggle}>
          <MenuIcon />
        </button>
        <NavButton to="home" label={t("nav_home")} icon={<HomeIcon />} expanded={expanded} onGo={closeOverlay} />
        <NavButton to="join_corva" label={t("nav_join")} icon={<PlusIcon />} expanded={expanded} onGo={closeOverlay} />
        <NavButton to="settings" label={t("nav_settings")} icon={<GearIcon />} expanded={expanded} onGo={closeOverlay} />
        {expanded && !agentDown && (
          <section aria-label={t("corvas")} className="mt-4 flex flex-col gap-1">
            <h2 className="px-2 text-xs font-semibold uppercase tracking-wide text-slate-500">{t("corvas")}</h2>
            {listError ? <ErrorPanel error={listError} onRetry={refetchList} /> : null}
            {streamState !== "ok" && streamState !== "pending" && (
              <ErrorPanel error={null} errorKeyOverride={streamState} onRetry={reopenStream} />
            )}
            {profiles?.length === 0 && <p className="px-2 text-sm text-slate-500">{t("no_corvas")}</p>}
            <ul data-testid="profile-list" className="flex flex-col gap-1">
              {profiles?.map((profile) => (
                <li
                  key={profile.id}
                  data-profile-id={profile.id}
                  className={`flex items-center gap-2 rounded-lg px-2 py-1 ${profile.id === selectedId ? "bg-blue-100 dark:bg-blue-900" : ""}`}
                >
                  <button
                    type="button"
                    className="flex-1 truncate text-left"
                    aria-current={profile.id === selectedId ? "true" : undefined}
                    onClick={() => {
                      select(profile.id);
                      go("home");
                      closeOverlay();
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
    </>
  );
}
