import { Component, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { startOver } from "../lib/ErrorPanel";

function FatalScreen() {
  const { t } = useTranslation();
  return (
    <div role="alert" className="flex min-h-screen flex-col items-center justify-center gap-4 p-6">
      <p>{t("fatal_error")}</p>
      <button type="button" className="btn-primary" onClick={startOver}>
        {t("reload_application")}
      </button>
    </div>
  );
}

// A render failure anywhere shows the fatal error screen, whose button starts over.
export class FatalError extends Component<{ children: ReactNode }, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  override render() {
    return this.state.failed ? <FatalScreen /> : this.props.children;
  }
}
