import { createContext, useContext } from "react";
import type { ApiClient } from "../api/client";
import type { DesktopHost } from "../host/desktop";

export interface AppServices {
  client: ApiClient;
  desktop: DesktopHost | null;
}

export const AppContext = createContext<AppServices | null>(null);

export function useApp(): AppServices {
  const services = useContext(AppContext);
  if (!services) throw new Error("useApp outside the application");
  return services;
}
