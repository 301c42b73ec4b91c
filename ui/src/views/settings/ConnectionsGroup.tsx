// The settings' Connections group: the browser connection with what to do about its state, and
// whether assistants may read the library (or add to it) through the program's MCP server.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../i18n/errors";
import { api, desktopApi } from "../../ipc/client";
import { facts } from "../../ipc/facts";
import { serves } from "../../ipc/serving";
import { dayOf, shortDate, shortTime } from "../../lib/days";
import { shortcutHint } from "../../lib/keys";
import { useCatalogue } from "../../shell/catalogueContext";
import { useNavigation } from "../../shell/navigationContext";
import { useNotices } from "../../shell/notices";
import { surfaceAvailable } from "../../shell/surfaces";
import { BUTTON } from "../../widgets/Modal";
import { browserName, captureReport, connectedNames, dotClass, extensionIsNewer, isCaptureStatus, lastSaveText, outdatedBrowser, problemText, silentDays, stateText } from "../../i18n/capture";
import type { CaptureStatus } from "../../ipc/records";
import { accessToTurnOn, useMcpStatus, type McpAccess } from "../connections/mcp";
import "../connections/AssistantDialog";
import "../connections/ConnectDialog";
import { Row, Switch } from "./controls";
import { Group, summaryLine } from "./Group";

function BrowserRow() {
  const { t, i18n } = useTranslation();
  const notices = useNotices();
  const navigation = useNavigation();
  const catalogue = useCatalogue();
  const [repairing, setRepairing] = useState(false);
  const capture = catalogue.capture;
  const openConnect = () => navigation.setSurface("connect");
  const withDialog = surfaceAvailable("connect");
  const button = (label: string) =>
    withDialog && (
      <button type="button" className={BUTTON} data-testid="settings-connect-browser" onClick={openConnect}>
        {t(label)}
      </button>
    );
  const copyReport = (status: CaptureStatus) =>
    void api
      .getVersion()
      .catch(() => "")
      .then((version) => navigator.clipboard.writeText(captureReport(status, version)))
      .then(
        () => notices.say(t("notice.copiedText")),
        () => notices.say(t("notice.copyFailedText"), true),
      );
  const repair = () => {
    setRepairing(true);
    desktopApi!.repairCapture().then(
      (status) => {
        setRepairing(false);
        if (isCaptureStatus(status)) catalogue.takeCapture(status);
      },
      (error: unknown) => {
        setRepairing(false);
        notices.say(errorText(t, error), true);
      },
    );
  };
  const title = (
    <span className="flex items-center gap-2" data-testid="settings-capture-state">
      <span className={`h-2 w-2 shrink-0 rounded-full ${dotClass(capture?.state)}`} aria-hidden />
      {stateText(t, capture)}
    </span>
  );
  if (capture?.state === "failing")
    return (
      <div className="my-3 rounded-lg border border-danger p-3" data-testid="settings-capture" data-state="failing">
        <p className="text-md font-medium text-danger">{title}</p>
        <p className="mt-1 text-sm" data-testid="settings-capture-problem">
          {problemText(t, capture)}
        </p>
        <div className="mt-2 flex flex-wrap gap-2">
          {serves("repair_capture") && (
            <button type="button" className={BUTTON} disabled={repairing} data-testid="settings-capture-retry" onClick={repair}>
              {t("common.retry")}
            </button>
          )}
          <button type="button" className={BUTTON} data-testid="settings-capture-report" onClick={() => copyReport(capture)}>
            {t("browser.copyReport")}
          </button>
          {button("browser.howToConnect")}
        </div>
      </div>
    );
  const state = capture?.state;
  const outdated = capture && outdatedBrowser(capture);
  const hint =
    state === "lost"
      ? t("browser.lostText", { days: silentDays(capture!) })
      : state === "incompatible"
        ? t(extensionIsNewer(capture!) ? "browser.updateAppText" : "browser.updateText", { browser: browserName(outdated?.browser ?? ""), version: outdated?.extension_version ?? "?" })
        : state === "connected"
          ? t("browser.connectedTo", { browsers: connectedNames(capture!) })
          : t("browser.notConnectedHint");
  const action = state === "lost" ? "browser.howToConnect" : state === "incompatible" ? "browser.howToUpdate" : state === "connected" ? "settings.connectBrowser" : "browser.connect";
  return (
    <div className="flex items-center gap-4 py-3" data-testid="settings-capture" data-state={state ?? "unknown"}>
      <div className="min-w-0 flex-1">
        <p className="text-md font-medium">{title}</p>
        <p className="text-sm text-muted" data-testid="settings-capture-hint">
          {hint}
        </p>
        {state === "connected" && <p className="text-sm text-muted">{lastSaveText(t, i18n.language, capture!)}</p>}
      </div>
      {button(action)}
    </div>
  );
}

function AssistantRows({ mcp }: { mcp: ReturnType<typeof useMcpStatus> }) {
  const { t, i18n } = useTranslation();
  const notices = useNotices();
  const navigation = useNavigation();
  const [busy, setBusy] = useState(false);
  const status = mcp.value;
  // Only the program's answer moves the switch: a failure leaves it where it was.
  const change = (next: McpAccess) => {
    setBusy(true);
    desktopApi!.setMcpAccess(next).then(
      (answer) => {
        setBusy(false);
        mcp.take(answer);
      },
      (error: unknown) => {
        setBusy(false);
        notices.say(errorText(t, error), true);
      },
    );
  };
  const on = status === null ? null : status.access !== "off";
  const client = status?.last_client || t("assistants.someone");
  const hint = !on
    ? t("assistants.offHint")
    : !status?.last_at
      ? t("assistants.noRequests")
      : dayOf(status.last_at) === "today"
        ? t("assistants.lastToday", { time: shortTime(i18n.language, status.last_at), client })
        : t("assistants.lastOn", { date: shortDate(i18n.language, status.last_at), time: shortTime(i18n.language, status.last_at), client });
  return (
    <>
      <Row title={t("assistants.allow")} hint={<span data-testid="settings-assistants-hint">{hint}</span>}>
        <Switch on={on} disabled={busy} label={t("assistants.allow")} testId="settings-assistants" onChange={(wanted) => change(wanted ? accessToTurnOn(status) : "off")} />
      </Row>
      {on && (
        <Row title={t("assistants.access")} hint={status?.access === "read_and_add" ? t("assistants.readAndAddHint", { key: shortcutHint(t, "Z") }) : undefined}>
          <div className="flex flex-wrap gap-3 text-sm" role="radiogroup" aria-label={t("assistants.access")}>
            {(["read", "read_and_add"] as const).map((access) => (
              <label key={access} className="flex items-center gap-1.5">
                <input type="radio" name="assistant-access" data-access={access} checked={status?.access === access} disabled={busy} onChange={() => change(access)} />
                {t(access === "read" ? "assistants.read" : "assistants.readAndAdd")}
              </label>
            ))}
          </div>
        </Row>
      )}
      {on && surfaceAvailable("assistant") && (
        <Row title={t("assistants.connect")} hint={t("assistants.howToConnect")}>
          <button type="button" className={BUTTON} data-testid="settings-assistant-setup" onClick={() => navigation.setSurface("assistant")}>
            {t("assistants.connect")}
          </button>
        </Row>
      )}
    </>
  );
}

export function ConnectionsGroup() {
  const { t } = useTranslation();
  const capture = useCatalogue().capture;
  const withCapture = facts.capabilities.browser_capture && !!desktopApi && serves("get_capture_status");
  const withAssistants = facts.capabilities.mcp && !!desktopApi && serves("get_mcp_status", "set_mcp_access");
  const mcp = useMcpStatus(withAssistants);
  if (!withCapture && !withAssistants) return null;
  const browsers = capture ? connectedNames(capture) : "";
  const summary = summaryLine([
    withCapture && (capture?.state === "connected" && browsers ? t("settings.summaryConnected", { browsers }) : stateText(t, capture)),
    withAssistants && mcp.value && t(mcp.value.access === "off" ? "settings.summaryAssistantsOff" : "settings.summaryAssistantsOn"),
  ]);
  return (
    <Group name="connections" title={t("settings.connections")} summary={summary}>
      <div className="divide-y divide-line" data-testid="settings-connections">
        {withCapture && <BrowserRow />}
        {withAssistants && <AssistantRows mcp={mcp} />}
      </div>
    </Group>
  );
}
