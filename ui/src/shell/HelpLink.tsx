import { useTranslation } from "react-i18next";
import { api } from "../ipc/client";
import { helpAddress, type HelpTopic } from "../lib/site";

export function openHelp(topic: HelpTopic): void {
  api.openUrl(helpAddress(topic)).catch(() => {});
}

export function HelpLink({ topic }: { topic: HelpTopic }) {
  const { t } = useTranslation();
  return (
    <button type="button" className="text-accent underline" data-topic={topic} onClick={() => openHelp(topic)}>
      {t("help.learnMore")}
    </button>
  );
}
