// The connect-browser dialog: where the connection stands, then for the chosen browser the steps
// that install the extension, put its button on the toolbar and save a first page, with what to
// do when saving stops or the extension needs an update.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { CaptureStatus } from "../../ipc/records";
import { facts } from "../../ipc/facts";
import { serves } from "../../ipc/serving";
import { useCatalogue } from "../../shell/catalogueContext";
import { HelpLink } from "../../shell/HelpLink";
import { registerSurface, type SurfaceProps } from "../../shell/surfaces";
import { api, desktopApi } from "../../ipc/client";
import { STORE_PAGES } from "../../lib/site";
import { useRead } from "../settings/controls";
import { BUTTON, Modal } from "../../widgets/Modal";
import { browserName, connectedNames, dotClass, recentBrowsers, stateText } from "../../i18n/capture";
import { Tabs } from "./Tabs";

type Browser = "chrome" | "edge" | "chromium" | "firefox" | "safari";
type System = "linux" | "macos" | "other";

/** The system the program runs on; before its first answer, the page's own. */
function systemOf(capture: CaptureStatus | null): System {
  if (!capture) return document.documentElement.dataset.linux !== undefined ? "linux" : "other";
  return capture.system === "linux" ? "linux" : capture.system === "macos" ? "macos" : "other";
}

export const BROWSER_ORDER: Record<System, Browser[]> = {
  linux: ["chrome", "edge", "chromium", "firefox"],
  macos: ["safari", "chrome", "edge", "chromium", "firefox"],
  other: ["chrome", "edge", "firefox"],
};

/** The browser shown first: the one of the last save, else one seen lately, else the first. */
export function firstBrowser(capture: CaptureStatus | null, order: Browser[]): Browser {
  const offered = (browser: string | undefined) => order.find((each) => each === browser);
  const seen = capture ? recentBrowsers(capture).map((entry) => entry.browser) : [];
  return offered(capture?.last_capture?.browser) ?? seen.map(offered).find((each) => each !== undefined) ?? order[0]!;
}

function Step({ number, title, children }: { number: number; title: string; children: React.ReactNode }) {
  return (
    <li className="flex gap-3">
      <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-well text-sm font-semibold">{number}</span>
      <div className="min-w-0">
        <p className="text-md font-medium">{title}</p>
        <div className="text-sm text-muted">{children}</div>
      </div>
    </li>
  );
}

function ConnectDialog({ close }: SurfaceProps) {
  const { t } = useTranslation();
  const capture = useCatalogue().capture;
  const system = systemOf(capture);
  const order = BROWSER_ORDER[system];
  const [browser, setBrowser] = useState<Browser>(() => firstBrowser(capture, order));
  const desktop = useRead(desktopApi && serves("get_desktop") ? () => desktopApi!.getDesktop() : null);
  // Chromium takes the same steps as Chrome.
  const texts = browser === "chromium" ? "chrome" : browser;
  const store = STORE_PAGES[texts];
  const connected = capture?.state === "connected" ? connectedNames(capture) : "";
  const unhealthy = !!capture && capture.browsers.length > 0 && capture.state !== "connected";
  const saveText = system === "macos" ? "connect.save_menubar" : desktop?.tray === false ? "connect.save_background" : "connect.save";
  return (
    <Modal label={t("connect.title")} onClose={close} testId="connect-dialog" width="w-[520px]">
      <h2 className="text-lg font-semibold">{t("connect.title")}</h2>
      <p className="mt-2 flex flex-wrap items-center gap-2 text-sm" data-testid="connect-state">
        <span className={`h-2 w-2 shrink-0 rounded-full ${dotClass(capture?.state)}`} aria-hidden />
        {connected ? t("browser.connectedTo", { browsers: connected }) : stateText(t, capture)}
        <HelpLink topic={unhealthy ? "savingFails" : "addExtension"} />
      </p>
      <Tabs<Browser> choices={order} current={browser} label={t("connect.browsers")} onChoose={setBrowser} attribute="data-browser" name={browserName} />
      <ol className="mt-4 flex flex-col gap-3" data-testid="connect-steps">
        <Step number={1} title={t(browser === "safari" ? "connect.enableTitle" : "connect.installTitle")}>
          {t(`connect.install_${texts}`)}
          {store && (
            <button type="button" className={`${BUTTON} mt-1 block`} data-testid="connect-open-store" onClick={() => api.openUrl(store).catch(() => {})}>
              {t("connect.openStore")}
            </button>
          )}
        </Step>
        <Step number={2} title={t(browser === "safari" ? "connect.allowTitle" : "connect.pinTitle")}>
          {t(`connect.pin_${texts}`)}
        </Step>
        <Step number={3} title={t("connect.saveTitle")}>
          {t(saveText)}
        </Step>
      </ol>
      {system === "linux" && browser === "firefox" && (
        <p className="mt-3 text-sm text-muted" data-testid="connect-snap">
          {t("connect.snapFirefox")}
        </p>
      )}
      <div className="mt-4 flex flex-col gap-2 text-sm">
        <p className="font-medium">{t("connect.lostTitle")}</p>
        <p className="text-muted">
          {t(`connect.lost_${texts}`)} <HelpLink topic="savingFails" />
        </p>
        <p className="font-medium">{t("connect.updateTitle")}</p>
        <p className="text-muted">{t(`connect.update_${texts}`)}</p>
        {system === "linux" && (
          <>
            <p className="font-medium">{t("connect.sandboxTitle")}</p>
            <p className="text-muted">{t("connect.sandboxText")}</p>
          </>
        )}
      </div>
      <div className="mt-5 flex justify-end">
        <button type="button" className={BUTTON} onClick={close}>
          {t("common.close")}
        </button>
      </div>
    </Modal>
  );
}

if (facts.capabilities.browser_capture && serves("get_capture_status")) registerSurface("connect", ConnectDialog);
