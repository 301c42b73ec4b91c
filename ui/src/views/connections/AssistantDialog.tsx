// The assistant set-up dialog: whether assistants may read or add, and for each kind of client
// the steps that start the program's MCP server, with its command or configuration to copy.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../i18n/errors";
import { desktopApi } from "../../ipc/client";
import { facts } from "../../ipc/facts";
import { serves } from "../../ipc/serving";
import { useNotices } from "../../shell/notices";
import { registerSurface, type SurfaceProps } from "../../shell/surfaces";
import { useRead } from "../settings/controls";
import { BUTTON, Modal, PRIMARY } from "../../widgets/Modal";
import { isMcpSetup, useMcpStatus } from "./mcp";
import { Tabs } from "./Tabs";

const TABS = ["desktop", "code", "chatgpt", "custom"] as const;
type Tab = (typeof TABS)[number];
// The clients' own names, the same in every language.
const TAB_NAMES: Record<Exclude<Tab, "custom">, string> = { desktop: "Claude Desktop", code: "Claude Code", chatgpt: "ChatGPT" };

/** The file's own name, from the path the program saved it at. */
function fileName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

function Copyable({ text, testId }: { text: string; testId: string }) {
  const { t } = useTranslation();
  const notices = useNotices();
  const copy = () =>
    navigator.clipboard.writeText(text).then(
      () => notices.say(t("notice.copiedText")),
      () => notices.say(t("notice.copyFailedText"), true),
    );
  return (
    <div className="mt-1 flex items-start gap-2">
      <pre className="min-w-0 flex-1 overflow-x-auto rounded-lg bg-well p-2 text-xs" data-testid={testId}>
        {text}
      </pre>
      <button type="button" className={BUTTON} onClick={() => void copy()}>
        {t("assistant.copy")}
      </button>
    </div>
  );
}

function AssistantDialog({ close }: SurfaceProps) {
  const { t } = useTranslation();
  const notices = useNotices();
  const status = useMcpStatus().value;
  const setup = useRead(() => desktopApi!.getMcpSetup().then((answer) => (isMcpSetup(answer) ? answer : null)));
  const [tab, setTab] = useState<Tab>("desktop");
  const [saving, setSaving] = useState(false);
  const statusKey = status?.access === "read" ? "assistant.statusRead" : status?.access === "read_and_add" ? "assistant.statusAdd" : "assistant.statusOff";
  const saveBundle = () => {
    setSaving(true);
    desktopApi!.saveMcpb().then(
      (answer) => {
        setSaving(false);
        // Null: the person cancelled the save dialog.
        if (typeof answer === "string" && answer !== "") notices.say(t("assistant.saved", { name: fileName(answer) }));
      },
      (error: unknown) => {
        setSaving(false);
        notices.say(errorText(t, error), true);
      },
    );
  };
  return (
    <Modal label={t("assistant.title")} onClose={close} busy={saving} testId="assistant-dialog" width="w-[560px]">
      <h2 className="text-lg font-semibold">{t("assistant.title")}</h2>
      <p className="mt-1 text-sm text-muted" data-testid="assistant-status">
        {t(statusKey)}
      </p>
      {setup && !setup.installed && (
        <p className="mt-2 text-sm text-danger" data-testid="assistant-missing">
          {t("errors.detail.server_missing")}
        </p>
      )}
      <Tabs<Tab> choices={TABS} current={tab} onChoose={setTab} attribute="data-tab" name={(choice) => (choice === "custom" ? t("assistant.custom") : TAB_NAMES[choice])} />
      <ol className="mt-4 flex list-decimal flex-col gap-2 pl-5 text-sm" data-testid="assistant-steps">
        {tab === "desktop" && (
          <>
            <li>
              {t("assistant.desktopSave")}{" "}
              {serves("save_mcpb") && (
                <button type="button" className={PRIMARY} disabled={saving || !setup?.installed} data-testid="assistant-save-bundle" onClick={saveBundle}>
                  {t("assistant.saveBundle")}
                </button>
              )}
            </li>
            <li>{t("assistant.desktopOpen")}</li>
          </>
        )}
        {tab === "code" && setup && (
          <li>
            {t("assistant.codeStep")}
            <Copyable text={setup.claude_code} testId="assistant-claude-code" />
          </li>
        )}
        {tab === "chatgpt" && setup && (
          <>
            <li>
              {t("assistant.chatgptServer")}
              <Copyable text={setup.server} testId="assistant-server" />
            </li>
            <li>
              {t("assistant.chatgptCodex")}
              <Copyable text={setup.codex} testId="assistant-codex" />
            </li>
          </>
        )}
        {tab === "custom" && setup && (
          <li>
            {t("assistant.customStep")}
            <Copyable text={setup.json} testId="assistant-json" />
          </li>
        )}
      </ol>
      <div className="mt-5 flex justify-end">
        <button type="button" className={BUTTON} onClick={close} disabled={saving}>
          {t("common.close")}
        </button>
      </div>
    </Modal>
  );
}

if (facts.capabilities.mcp && serves("get_mcp_status", "get_mcp_setup")) registerSurface("assistant", AssistantDialog);
