// The explanation shown when the window closes on a desktop without a tray.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { desktopApi } from "../ipc/client";
import { errorText } from "../i18n/errors";
import { shortcutHint } from "../lib/keys";
import { openRequests } from "./slot";
import { useNavigation } from "./navigationContext";
import { Modal } from "../widgets/Modal";

const WAIT_FOR_IMPORT_MS = 200;

export function BackgroundDialog() {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  const hideButton = useRef<HTMLButtonElement>(null);
  const open = navigation.nav.surface === "background";
  const setSurface = navigation.setSurface;

  useEffect(() => {
    if (!desktopApi) return;
    let waiting: ReturnType<typeof setTimeout> | undefined;
    const show = () => {
      // A list import in progress finishes first; then its request is closed.
      if (openRequests.isBusy) {
        waiting = setTimeout(show, WAIT_FOR_IMPORT_MS);
        return;
      }
      openRequests.release();
      setError("");
      setSurface("background");
    };
    const off = desktopApi.onCloseToBackground(show);
    return () => {
      clearTimeout(waiting);
      off();
    };
  }, [setSurface]);

  useEffect(() => {
    if (open) hideButton.current?.focus();
  }, [open]);

  if (!open) return null;
  const run = (action: () => Promise<unknown> | undefined) => {
    setRunning(true);
    setError("");
    Promise.resolve(action()).then(
      () => {
        setRunning(false);
        setSurface(null);
      },
      (failure: unknown) => {
        setRunning(false);
        setError(errorText(t, failure));
      },
    );
  };
  const dismiss = () => {
    if (!running) setSurface(null);
  };
  return (
    <Modal label={t("background.title")} busy={running} onClose={dismiss} testId="background-dialog" width="w-[440px]">
      <h2 className="text-lg font-semibold">{t("background.title")}</h2>
      <p className="mt-3 text-md text-muted">{t("background.text")}</p>
      <p className="mt-3 rounded-lg bg-well p-3 text-sm">{t("background.hint", { quit: shortcutHint(t, "Q") })}</p>
      <p role="alert" className="mt-2 min-h-5 text-sm text-danger">
        {error}
      </p>
      <div className="mt-3 flex justify-end gap-2">
        <button
          type="button"
          disabled={running}
          className="rounded-lg bg-secondary px-3 py-2 text-sm font-medium hover:bg-secondary-hover disabled:opacity-50"
          onClick={() => run(() => desktopApi?.quitApp())}
        >
          {t("background.quit")}
        </button>
        <button
          ref={hideButton}
          type="button"
          disabled={running}
          className="rounded-lg bg-ink-btn px-3 py-2 text-sm font-medium text-on-ink-btn hover:bg-ink-btn-hover disabled:opacity-50"
          onClick={() => run(() => desktopApi?.hideToBackground())}
        >
          {t("background.hide")}
        </button>
      </div>
    </Modal>
  );
}
