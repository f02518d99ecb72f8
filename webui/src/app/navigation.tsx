import { createContext, useContext, useState, type ReactNode } from "react";
import { readStored, writeStored } from "../lib/storage";

export type Location = "home" | "settings" | "join_corva";

const NavigationContext = createContext<{ location: Location; go: (location: Location) => void }>({ location: "home", go: () => {} });

function storedLocation(): Location {
  const value = readStored("navigation:location");
  return value === "settings" || value === "join_corva" ? value : "home";
}

export function NavigationProvider({ children }: { children: ReactNode }) {
  const [location, setLocation] = useState<Location>(storedLocation);
  const go = (next: Location) => {
    writeStored("navigation:location", next);
    setLocation(next);
  };
  return <NavigationContext.Provider value={{ location, go }}>{children}</NavigationContext.Provider>;
}

export function useNavigation() {
  return useContext(NavigationContext);
}
