// The desktop window's bound methods: one global object, looked up only here. The desktop host
// is recognised by the presence of SupportsLaunchAtStart.
export interface BootstrapResult {
  apiBaseUrl: string;
  origin: string;
  accessToken: string;
  refreshToken?: string;
  expiresIn: number;
}

export interface BridgeStatus {
  status: "starting" | "stopping" | "stopped" | "connected" | "disconnected" | "connect_failed" | "bad_status";
}

export interface DesktopHost {
  SupportsLaunchAtStart(): Promise<boolean>;
  LaunchAtStartEnabled?(): Promise<boolean>;
  SetLaunchAtStartEnabled?(enabled: boolean): Promise<void>;
  StartProfilesEvents?(accessToken: string): Promise<void>;
  StopProfilesEvents?(): Promise<void>;
  StartNodesEvents?(accessToken: string, profileId: string): Promise<void>;
  StopNodesEvents?(): Promise<void>;
  OpenURL?(url: string): Promise<void>;
  // Subscribes to a named event of the window; the result unsubscribes.
  on?(event: string, handler: (payload: unknown) => void): (() => void) | void;
}

declare global {
  interface Window {
    corvanetDesktop?: DesktopHost;
  }
}

export function desktopHost(): DesktopHost | null {
  const host = typeof window === "undefined" ? undefined : window.corvanetDesktop;
  return host && typeof host.SupportsLaunchAtStart === "function" ? host : null;
}

// Subscribes to an event of the window when the host delivers events; the result unsubscribes.
export function onDesktopEvent(event: string, handler: (payload: unknown) => void): () => void {
  const off = desktopHost()?.on?.(event, handler);
  return typeof off === "function" ? off : () => {};
}

// Outside pages open in the system browser when the window can, else in a new tab.
export function openExternal(url: string): void {
  const host = desktopHost();
  if (host?.OpenURL) {
    void host.OpenURL(url);
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}
