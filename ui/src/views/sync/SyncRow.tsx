// The sync row of the settings: the short sync status, and the way into the sync dialog.
import { useTranslation } from "react-i18next";
import { useNavigation } from "../../shell/navigationContext";
import { BUTTON } from "../../widgets/Modal";
import { Row } from "../settings/controls";
import { shortStatus, syncOffered, useSyncStatus } from "./status";
import { useSyncWords } from "./words";
import "./SyncDialog";

/** The short status in words, or null when there is none to show. */
export function useShortSyncLine(): string | null {
  const status = useSyncStatus();
  const words = useSyncWords(status);
  if (!status || !syncOffered()) return null;
  const short = shortStatus(status, words.context);
  return short ? words.say(short) : null;
}

export function SyncRow() {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const line = useShortSyncLine();
  if (!syncOffered()) return null;
  return (
    <Row title={t("sync.title")} hint={line ? <p data-testid="sync-short">{line}</p> : undefined} testId="settings-sync">
      <button type="button" className={BUTTON} data-testid="sync-open" onClick={() => navigation.setSurface("sync")}>
        {t("sync.open")}
      </button>
    </Row>
  );
}
