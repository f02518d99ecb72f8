import { useMutation } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { toSupportReceipt } from "../../api/records";
import { useApp } from "../../app/context";
import { useDiagnosticsReport } from "../../app/queries";
import { formProblems, supportBody, type SupportForm } from "../../diagnostics/form";
import { ErrorPanel } from "../../lib/ErrorPanel";
import { Loading } from "../../lib/Loading";
import { Dialog } from "../../ui/Dialog";

function Review() {
  const { t } = useTranslation();
  const report = useDiagnosticsReport();
  const text = report.data === undefined ? "" : JSON.stringify(report.data, null, 2);
  return (
    <div className="flex flex-col gap-2">
      <div className="flex gap-2">
        <button type="button" className="btn" onClick={() => void report.refetch()}>
          {t("refresh")}
        </button>
        <button type="button" className="btn" disabled={!text} onClick={() => void navigator.clipboard?.writeText(text)}>
          {t("copy")}
        </button>
      </div>
      {report.isPending && <Loading retryAfterMs={60_000} onRetry={() => void report.refetch()} />}
      {report.isError && <ErrorPanel error={report.error} onRetry={() => void report.refetch()} />}
      {text && (
        <pre data-testid="diagnostics-report" className="max-h-80 overflow-auto rounded bg-slate-100 p-2 text-xs dark:bg-slate-800">
          {text}
        </pre>
      )}
    </div>
  );
}

export function DiagnosticsDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const { client } = useApp();
  const [form, setForm] = useState<SupportForm>({ title: "", customerEmail: "", text: "" });
  const [review, setReview] = useState(false);
  const problems = formProblems(form);
  const send = useMutation({
    mutationFn: async () =>
      toSupportReceipt(await client.request("/diagnostics/support", { method: "POST", body: supportBody(form), timeoutMs: 45_000 })),
  });
  const field = (name: keyof SupportForm) => ({
    value: form[name],
    onChange: (e: { target: { value: string } }) => setForm({ ...form, [name]: e.target.value }),
  });
  return (
    <Dialog title={t("send_diagnostics")} onClose={onClose} wide>
      {send.data ? (
        <div className="flex flex-col gap-4">
          <p role="status" data-testid="support-sent">
            {t("sent", { id: send.data.id, sentAt: send.data.sentAt })}
          </p>
          <button type="button" className="btn self-end" onClick={onClose}>
            {t("close")}
          </button>
        </div>
      ) : (
        <form
          className="flex flex-col gap-3"
          onSubmit={(e) => {
            e.preventDefault();
            if (problems.length === 0) send.mutate();
          }}
        >
          <button type="button" className="btn self-start" aria-expanded={review} onClick={() => setReview(!review)}>
            {t("review_diagnostics")}
          </button>
          {review && <Review />}
          <label className="flex flex-col gap-1">
            <span>{t("title_label")}</span>
            <input className="input" name="title" {...field("title")} />
          </label>
          <label className="flex flex-col gap-1">
            <span>{t("email_label")}</span>
            <input className="input" name="customerEmail" type="text" inputMode="email" {...field("customerEmail")} />
          </label>
          <label className="flex flex-col gap-1">
            <span>{t("message_label")}</span>
            <textarea className="input min-h-24" name="text" {...field("text")} />
          </label>
          {problems.map((problem) => (
            <p key={problem} className="text-sm text-red-600" data-problem={problem}>
              {t(problem)}
            </p>
          ))}
          {send.isError && <ErrorPanel error={send.error} />}
          <div className="flex justify-end gap-2">
            <button type="button" className="btn" onClick={onClose}>
              {t("cancel")}
            </button>
            <button type="submit" className="btn-primary" disabled={problems.length > 0 || send.isPending}>
              {t("send")}
            </button>
          </div>
        </form>
      )}
    </Dialog>
  );
}
