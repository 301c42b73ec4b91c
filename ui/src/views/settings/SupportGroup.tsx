// The settings' Support group: the help pages, the feedback dialog, the public issue tracker and
// the licences of the parts the program is made of.
import { useTranslation } from "react-i18next";
import { api } from "../../ipc/client";
import { serves } from "../../ipc/serving";
import { siteSegment } from "../../i18n/locales";
import { helpAddress, ISSUES_ADDRESS, sitePage } from "../../lib/site";
import { useNavigation } from "../../shell/navigationContext";
import { surfaceAvailable } from "../../shell/surfaces";
import { BUTTON } from "../../widgets/Modal";
import "../feedback/FeedbackDialog";
import { Group } from "./Group";

function open(address: string): void {
  api.openUrl(address).catch(() => {});
}

export function SupportGroup() {
  const { t, i18n } = useTranslation();
  const navigation = useNavigation();
  const feedback = surfaceAvailable("feedback") && serves("feedback_report", "send_feedback");
  return (
    <Group name="support" title={t("settings.support")} summary={t("settings.summarySupport")}>
    <div className="flex flex-wrap gap-2 py-3" data-testid="settings-support">
      <button type="button" className={BUTTON} onClick={() => open(helpAddress("home"))}>
        {t("settings.help")}
      </button>
      {feedback && (
        <button type="button" className={BUTTON} data-testid="settings-feedback" onClick={() => navigation.setSurface("feedback")}>
          {t("settings.feedback")}
        </button>
      )}
      {ISSUES_ADDRESS && (
        <button type="button" className={BUTTON} onClick={() => open(ISSUES_ADDRESS)}>
          {t("settings.github")}
        </button>
      )}
      <button type="button" className={BUTTON} onClick={() => open(sitePage(siteSegment(i18n.language), "licenses"))}>
        {t("settings.licenses")}
      </button>
    </div>
    </Group>
  );
}
