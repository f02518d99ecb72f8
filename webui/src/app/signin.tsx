// Sign-in of the desktop host: the boot code of the URL fragment is redeemed once and the
// session stored. The browser host sends no token and redeems nothing.
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { bootCodeOf } from "../api/session";
import { ErrorPanel } from "../lib/ErrorPanel";
import { Loading } from "../lib/Loading";
import { useApp } from "./context";

export function SignIn({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const { client, desktop } = useApp();
  const [code] = useState(() => (desktop ? bootCodeOf(window.location.hash) : null));
  const [state, setState] = useState<"pending" | "done" | { error: unknown }>(code ? "pending" : "done");
  useEffect(() => {
    if (!code) return;
    let live = true;
    client.redeemBootCode(code).then(
      () => {
        // A code redeems once: a reload continues with the stored session.
        history.replaceState(null, "", window.location.pathname + window.location.search);
        if (live) setState("done");
      },
      (error: unknown) => live && setState({ error }),
    );
    return () => {
      live = false;
    };
  }, [client, code]);
  if (state === "pending") return <Loading label={t("loading_session")} />;
  if (state !== "done") return <ErrorPanel error={state.error} />;
  return <>{children}</>;
}
