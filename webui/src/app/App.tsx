import { lazy, Suspense } from "react";
import { useTranslation } from "react-i18next";
import { ErrorPanel } from "../lib/ErrorPanel";
import { Loading } from "../lib/Loading";
import { JoinScreen } from "../screens/JoinScreen";
import { Sidebar } from "../screens/Sidebar";
import { NavigationProvider, useNavigation } from "./navigation";
import { ProfilesProvider, useProfiles } from "./profiles";
import { useSystemInfo, useUserConfig } from "./queries";
import { SignIn } from "./signin";

const HomeScreen = lazy(() => import("../screens/home/HomeScreen"));
const SettingsScreen = lazy(() => import("../screens/settings/SettingsScreen"));

function Screen() {
  const { location } = useNavigation();
  if (location === "join_corva") return <JoinScreen />;
  return <Suspense fallback={<Loading />}>{location === "settings" ? <SettingsScreen /> : <HomeScreen />}</Suspense>;
}

function UserSettingsNotice() {
  const { t } = useTranslation();
  const config = useUserConfig();
  if (!config.isError) return null;
  return (
    <p role="alert" className="m-3 rounded bg-amber-100 p-2 text-amber-900 dark:bg-amber-950 dark:text-amber-100">
      {t("user_settings_unavailable")}
    </p>
  );
}

// While the agent is stopped: what the page waits for, in place of the screens.
function ServiceDown() {
  const { t } = useTranslation();
  return (
    <div
      role="alert"
      data-testid="service-down"
      className="card flex max-w-lg flex-col gap-2 border-red-300 bg-red-50 text-red-900 dark:border-red-800 dark:bg-red-950 dark:text-red-100"
    >
      <h1 className="heading mb-0">{t("service_not_running")}</h1>
      <p>{t("service_not_running_hint")}</p>
    </div>
  );
}

function Main() {
  const { agentDown } = useProfiles();
  const info = useSystemInfo();
  return (
    <main className="min-w-0 flex-1 overflow-auto p-3 md:p-6">
      {agentDown ? (
        <ServiceDown />
      ) : (
        <>
          {info.isError && <ErrorPanel error={info.error} onRetry={() => void info.refetch()} />}
          <UserSettingsNotice />
          <Screen />
        </>
      )}
    </main>
  );
}

function Shell() {
  return (
    <NavigationProvider>
      <ProfilesProvider>
        <div className="flex min-h-screen bg-white text-slate-900 dark:bg-slate-900 dark:text-slate-100">
          <Sidebar />
          <Main />
        </div>
      </ProfilesProvider>
    </NavigationProvider>
  );
}

export function App() {
  return (
    <SignIn>
      <Shell />
    </SignIn>
  );
}
