import { useTranslation } from "react-i18next";
import { errorKey, errorText, retryHelps, retryResetsSession } from "../api/errors";
import { saveSession } from "../api/session";
import { AlertIcon } from "./icons";

// Starts over: the stored session is cleared and the page reloaded.
export function startOver(): void {
  saveSession(null);
  window.location.reload();
}

// An error as its translated message, or the API's own, with a Retry button where retrying can
// help: for session and transport keys it starts over, for the others it repeats the request.
export function ErrorPanel({ error, onRetry, errorKeyOverride }: { error: unknown; onRetry?: () => void; errorKeyOverride?: string }) {
  const { t, i18n } = useTranslation();
  const key = errorKeyOverride ?? errorKey(error);
  const retry = retryResetsSession(key) ? startOver : retryHelps(key) ? onRetry : undefined;
  const text = errorText(error, key, (name) => (i18n.exists(name) ? t(name) : undefined));
  return (
    <div
      role="alert"
      data-error-key={key}
      className="flex items-center gap-3 rounded-lg border border-red-300 bg-red-50 p-3 text-red-900 dark:border-red-800 dark:bg-red-950 dark:text-red-100"
    >
      <AlertIcon />
      <span className="flex-1" data-testid="error-text">
        {text}
      </span>
      {retry && (
        <button type="button" className="btn" onClick={retry}>
          {t("retry")}
        </button>
      )}
    </div>
  );
}
