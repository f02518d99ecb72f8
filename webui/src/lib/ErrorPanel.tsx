import { useTranslation } from "react-i18next";
import { errorKey, retryResetsSession } from "../api/errors";
import { saveSession } from "../api/session";
import { AlertIcon } from "./icons";

// Starts over: the stored session is cleared and the page reloaded.
export function startOver(): void {
  saveSession(null);
  window.location.reload();
}

// An error as its translated message with a Retry button: for session and transport keys it
// starts over, for the others it repeats the failed read.
export function ErrorPanel({ error, onRetry, errorKeyOverride }: { error: unknown; onRetry?: () => void; errorKeyOverride?: string }) {
  const { t } = useTranslation();
  const key = errorKeyOverride ?? errorKey(error);
  const retry = retryResetsSession(key) ? startOver : onRetry;
  return (
    <div role="alert" data-error-key={key} className="flex items-center gap-3 rounded-lg border border-red-300 bg-red-50 p-3 text-red-900 dark:border-red-800 dark:bg-red-950 dark:text-red-100">
      <AlertIcon />
      <span className="flex-1">{t(key, { defaultValue: t("something_went_wrong") })}</span>
      {retry && (
        <button type="button" className="btn" onClick={retry}>
          {t("retry")}
        </button>
      )}
    </div>
  );
}
