// The sync details: the state, the main and this computer, the clock, the key generation, what
// each computer has, and the report for support.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../i18n/errors";
import { api, desktopApi } from "../../ipc/client";
import { facts } from "../../ipc/facts";
import { serves } from "../../ipc/serving";
import { BUTTON } from "../../widgets/Modal";
import { mainDevice, offsetText, type SyncStatus } from "./status";
import { useSyncWords } from "./words";

function Fact({ label, value, testId }: { label: string; value: string; testId?: string }) {
  return (
    <div className="flex min-w-0 gap-3 py-1 text-sm">
      <dt className="w-40 shrink-0 text-muted">{label}</dt>
      <dd className="min-w-0 flex-1 truncate" title={value} data-testid={testId}>
        {value}
      </dd>
    </div>
  );
}

export function Details({ status, onBack }: { status: SyncStatus; onBack(): void }) {
  const { t, i18n } = useTranslation();
  const words = useSyncWords(status);
  const [note, setNote] = useState<string | null>(null);
  const state = `${t(`sync.detailsDialog.phase.${status.phase.state}`)} · ${status.last_sync_at ? t("sync.detailsDialog.stateSynced", { time: words.relative(status.last_sync_at) }) : t("sync.detailsDialog.stateNever")}`;
  const unknown = t("sync.detailsDialog.unknown");
  const copy = () =>
    api.copySyncReport().then(
      () => setNote(t("sync.detailsDialog.copied")),
      (failure: unknown) => setNote(errorText(t, failure)),
    );
  return (
    <div>
      <dl>
        <Fact label={t("sync.detailsDialog.state")} value={state} testId="details-state" />
        <Fact label={t("sync.detailsDialog.main")} value={mainDevice(status)?.name ?? unknown} />
        <Fact label={t("sync.detailsDialog.thisComputer")} value={status.device?.name ?? unknown} />
        <Fact label={t("sync.detailsDialog.clock")} value={status.clock_offset_ms === null ? unknown : offsetText(i18n.language, status.clock_offset_ms)} />
        <Fact label={t("sync.detailsDialog.key")} value={status.epoch === null ? unknown : t("sync.detailsDialog.generation", { epoch: status.epoch })} testId="details-key" />
      </dl>
      <p className="mt-3 text-sm font-medium">{t("sync.detailsDialog.computers")}</p>
      <dl>
        {status.devices.map((device) => (
          <Fact
            key={device.id}
            label={device.name}
            value={!device.online ? t("sync.detailsDialog.offline") : device.last_sync_at ? t("sync.detailsDialog.upTo", { time: words.relative(device.last_sync_at) }) : t("sync.detailsDialog.nothingYet")}
          />
        ))}
      </dl>
      <p className="mt-3 text-sm text-muted">{t("sync.detailsDialog.note")}</p>
      {note && (
        <p className="mt-2 text-sm" role="status" data-testid="details-note">
          {note}
        </p>
      )}
      <div className="mt-5 flex flex-wrap justify-end gap-2">
        {serves("reveal_sync_log") && desktopApi && facts.capabilities.file_manager && (
          <button type="button" className={BUTTON} onClick={() => void desktopApi!.revealSyncLog().catch((failure: unknown) => setNote(errorText(t, failure)))}>
            {t("sync.detailsDialog.reveal")}
          </button>
        )}
        {serves("copy_sync_report") && (
          <button type="button" className={BUTTON} data-testid="details-copy" onClick={() => void copy()}>
            {t("sync.detailsDialog.copy")}
          </button>
        )}
        <button type="button" className={BUTTON} data-testid="details-back" onClick={onBack}>
          {t("signIn.back")}
        </button>
      </div>
    </div>
  );
}
