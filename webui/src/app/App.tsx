import { useQuery } from "@tanstack/react-query";
import { lazy, Suspense } from "react";
import { useTranslation } from "react-i18next";
import type { SystemInfo, UserConfig } from "../api/records";
import { ErrorPanel } from "../lib/ErrorPanel";
import { Loading } from "../lib/Loading";
import { JoinScreen } from "../screens/JoinScreen";
import { Sidebar } from "../screens/Sidebar";
import { useApp } from "./context";
import { NavigationProvider, useNavigation } from "./navigation";
import { ProfilesProvider } from "./profiles";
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
  const { client } = useApp();
  const config = useQuery({ queryKey: ["user-config"], queryFn: () => client.request<UserConfig>("/user/config") });
  if (!config.isError) return null;
  return (
    <p role="alert" className="m-3 rounded bg-amber-100 p-2 text-amber-900 dark:bg-amber-950 dark:text-amber-100">
      {t("user_settings_unavailable")}
    </p>
  );
}

function Shell() {
  const { client } = useApp();
  const info = useQuery({ queryKey: ["system-info"], queryFn: () => client.request<SystemInfo>("/system/info") });
  return (
    <NavigationProvider>
      <ProfilesProvider>
        <div className="flex min-h-screen bg-white text-slate-900 dark:bg-slate-900 dark:text-slate-100">
          <Sidebar />
          <main className="flex-1 overflow-auto p-6">
            {info.isError && <ErrorPanel error={info.error} onRetry={() => void info.refetch()} />}
            <UserSettingsNotice />
            <Screen />
          </main>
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
