import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

// A loading indicator that offers Retry once it has waited retryAfterMs.
export function Loading({ label, onRetry, retryAfterMs = 10_000 }: { label?: string; onRetry?: () => void; retryAfterMs?: number }) {
  const { t } = useTranslation();
  const [late, setLate] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setLate(true), retryAfterMs);
    return () => clearTimeout(timer);
  }, [retryAfterMs]);
  return (
    <div role="status" className="flex items-center gap-3 p-4 text-slate-500 dark:text-slate-400">
      <span className="size-4 animate-spin rounded-full border-2 border-current border-t-transparent" />
      <span>{label ?? t("loading")}</span>
      {late && onRetry && (
        <button type="button" className="btn" onClick={onRetry}>
          {t("retry")}
        </button>
      )}
    </div>
  );
}
