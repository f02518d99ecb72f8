import { QueryClientProvider } from "@tanstack/react-query";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ApiClient } from "./api/client";
import { apiBaseFor, loadSession, saveSession } from "./api/session";
import { App } from "./app/App";
import { AppContext } from "./app/context";
import { pageQueryClient } from "./app/queries";
import { FatalError } from "./app/FatalError";
import { ThemeProvider } from "./app/theme";
import { desktopHost } from "./host/desktop";
import { loadTexts } from "./i18n/i18n";
import { writeStored } from "./lib/storage";
import "./index.css";

async function start(): Promise<void> {
  await loadTexts();
  const desktop = desktopHost();
  writeStored("platform", desktop ? "desktop" : "web");
  const client = new ApiClient({
    base: apiBaseFor(window.location.pathname),
    desktop: desktop !== null,
    sessions: { get: loadSession, set: saveSession },
  });
  const queries = pageQueryClient();
  const root = document.getElementById("root");
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <ThemeProvider>
        <FatalError>
          <AppContext.Provider value={{ client, desktop }}>
            <QueryClientProvider client={queries}>
              <App />
            </QueryClientProvider>
          </AppContext.Provider>
        </FatalError>
      </ThemeProvider>
    </StrictMode>,
  );
}

void start();
