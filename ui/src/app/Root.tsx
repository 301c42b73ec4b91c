// The page's outermost frame: the window bar above the library gate, and the app inside it.
import { useTranslation } from "react-i18next";
import { api } from "../ipc/client";
import { facts } from "../ipc/facts";
import { App } from "./App";
import { FailurePanel } from "../shell/FailurePanel";
import { NoticeProvider } from "../shell/notices";
import { surfaceComponent } from "../shell/surfaces";
import { useLibraryGate } from "../shell/useLibraryGate";
import { WindowBar } from "../shell/WindowBar";
import { useEffect, useState } from "react";
import { registerSortLanguage } from "../i18n";

export function Root() {
  const { t } = useTranslation();
  const gate = useLibraryGate(api, facts.insideProgram);
  const [restoring, setRestoring] = useState(false);
  const Restore = surfaceComponent("backup");
  const { status } = gate;
  const ready = status.state === "ready";
  // The program sorts titles by the interface language; it hears it once the library is open.
  useEffect(() => (ready ? registerSortLanguage(api) : undefined), [ready]);
  return (
    <NoticeProvider>
      <div className="flex h-full flex-col">
        <WindowBar />
        {status.state === "ready" ? (
          <App status={status} />
        ) : status.state === "failed" ? (
          <div className="flex flex-1 overflow-auto p-6">
            <FailurePanel failure={status} onRetry={gate.retry} onRestore={() => setRestoring(true)} />
          </div>
        ) : (
          <div className="flex flex-1 items-center justify-center" data-testid="gate-opening">
            {gate.waiting && <p className="text-md text-muted">{t("gate.opening")}</p>}
          </div>
        )}
        {restoring && Restore && (
          <Restore
            close={() => {
              setRestoring(false);
              gate.reopen();
            }}
          />
        )}
      </div>
    </NoticeProvider>
  );
}
