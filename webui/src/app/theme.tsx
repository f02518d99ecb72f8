import { createContext, useContext, useEffect, useState, type ReactNode } from "react";
import { readStored, writeStored } from "../lib/storage";

export type Theme = "system" | "light" | "dark";

const ThemeContext = createContext<{ theme: Theme; setTheme: (theme: Theme) => void }>({ theme: "system", setTheme: () => {} });

function storedTheme(): Theme {
  const value = readStored("theme");
  return value === "light" || value === "dark" ? value : "system";
}

// Applies the theme as the class "dark" on the document; "system" follows the system setting as
// it changes.
export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setThemeState] = useState<Theme>(storedTheme);
  useEffect(() => {
    const query = window.matchMedia("(prefers-color-scheme: dark)");
    const apply = () => {
      const dark = theme === "dark" || (theme === "system" && query.matches);
      document.documentElement.classList.toggle("dark", dark);
    };
    apply();
    query.addEventListener("change", apply);
    return () => query.removeEventListener("change", apply);
  }, [theme]);
  const setTheme = (next: Theme) => {
    writeStored("theme", next);
    setThemeState(next);
  };
  return <ThemeContext.Provider value={{ theme, setTheme }}>{children}</ThemeContext.Provider>;
}

export function useTheme() {
  return useContext(ThemeContext);
}
