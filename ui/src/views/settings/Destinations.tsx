// The places backup copies also go: folders the person chose and S3-compatible buckets, each
// with where it is, whether its archives are encrypted, whether the last copy reached it, and
// the ways to open or remove it; plus adding a folder or a bucket.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../i18n/errors";
import { api, desktopApi } from "../../ipc/client";
import { facts } from "../../ipc/facts";
import type { DestinationView } from "../../ipc/records";
import { serves } from "../../ipc/serving";
import { useNotices } from "../../shell/notices";
import { BUTTON, DialogFooter, Modal } from "../../widgets/Modal";
import { copyTime } from "../transfer/restoreOutcome";
import { BucketDialog } from "./BucketForm";

const isList = (value: unknown): value is DestinationView[] => Array.isArray(value);

/** The destinations as the program lists them, and again as each `backup-folder` event tells. */
function useDestinations(wanted: boolean) {
  const [list, setList] = useState<DestinationView[] | null>(null);
  useEffect(() => {
    if (!wanted) return;
    let live = true;
    api.getBackupFolders().then(
      (answer) => live && isList(answer) && setList(answer),
      () => {},
    );
    const stop = api.onBackupFolders((payload) => isList(payload) && setList(payload));
    return () => {
      live = false;
      stop();
    };
  }, [wanted]);
  return { list, setList };
}

function RemoveConfirm({ destination, onClose, onRemoved }: { destination: DestinationView; onClose(): void; onRemoved(list: DestinationView[]): void }) {
  const { t } = useTranslation();
  const notices = useNotices();
  const [busy, setBusy] = useState(false);
  const remove = () => {
    setBusy(true);
    api.removeBackupFolder(destination.id).then(
      (answer) => onRemoved(isList(answer) ? answer : []),
      (error: unknown) => {
        setBusy(false);
        notices.say(errorText(t, error), true);
      },
    );
  };
  const bucket = destination.kind === "bucket";
  return (
    <Modal label={t("settings.removeDestinationTitle")} busy={busy} onClose={onClose} testId="remove-destination-confirm">
      <h2 className="text-lg font-semibold">{t("settings.removeDestinationTitle")}</h2>
      <p className="mt-2 break-words text-md text-muted">{t(bucket ? "settings.removeBucketText" : "settings.removeFolderText", { path: destination.path })}</p>
      <DialogFooter cancel={t("common.cancel")} confirm={t("settings.removeDestination")} busy={busy} danger confirmTestId="remove-destination-yes" onCancel={onClose} onConfirm={remove} />
    </Modal>
  );
}

function DestinationRow({ destination, onRemove }: { destination: DestinationView; onRemove(): void }) {
  const { t, i18n } = useTranslation();
  const notices = useNotices();
  const folder = destination.kind === "folder";
  const canOpen = folder && facts.capabilities.file_manager && !!desktopApi && serves("open_backup_folder");
  const when = (at: string) => copyTime(t, i18n.language, at);
  return (
    <li className="flex items-center gap-3 py-2" data-destination={destination.id} data-kind={destination.kind}>
      <div className="min-w-0 flex-1 text-sm">
        <p className="flex flex-wrap items-center gap-x-2">
          <span className="text-xs font-medium uppercase text-muted">{t(folder ? "settings.destinationFolder" : "settings.destinationBucket")}</span>
          {destination.sealed === true && (
            <span className="rounded bg-well px-1.5 text-xs" data-testid="destination-sealed">
              {t("settings.sealed")}
            </span>
          )}
        </p>
        <p className="break-all font-medium" data-testid="destination-path">
          {destination.path}
        </p>
        <p className="text-muted" data-testid="destination-state">
          {destination.unreachable ? (
            <span className="text-danger">
              {destination.problem ? t("settings.unreachableBecause", { problem: t(`settings.problem.${destination.problem}`) }) : t("settings.unreachable")}
              {destination.checked_at && ` · ${t("settings.checkedAt", { when: when(destination.checked_at) })}`}
            </span>
          ) : destination.last_copy_at ? (
            t("settings.destinationLastCopy", { when: when(destination.last_copy_at) })
          ) : (
            t("settings.destinationNoCopy")
          )}
        </p>
      </div>
      <div className="flex shrink-0 gap-2">
        {canOpen && (
          <button type="button" className={BUTTON} data-testid="destination-open" onClick={() => void desktopApi!.openBackupFolder(destination.id).catch((error: unknown) => notices.say(errorText(t, error), true))}>
            {t("common.open")}
          </button>
        )}
        {serves("remove_backup_folder") && (
          <button type="button" className={BUTTON} data-testid="destination-remove" onClick={onRemove}>
            {t("settings.removeDestination")}
          </button>
        )}
      </div>
    </li>
  );
}

export function Destinations() {
  const { t } = useTranslation();
  const notices = useNotices();
  const { list, setList } = useDestinations(serves("get_backup_folders"));
  const [removing, setRemoving] = useState<DestinationView | null>(null);
  const [addingBucket, setAddingBucket] = useState(false);
  const [pickingFolder, setPickingFolder] = useState(false);
  const withDesktop = !!desktopApi;
  const canAddFolder = withDesktop && facts.capabilities.folder_picker && serves("add_backup_folder");
  const canAddBucket = withDesktop && serves("test_backup_bucket", "add_backup_bucket");
  if (!serves("get_backup_folders")) return null;

  const addFolder = () => {
    setPickingFolder(true);
    desktopApi!.addBackupFolder(t("settings.folderPickerTitle")).then(
      (answer) => {
        setPickingFolder(false);
        if (isList(answer)) setList(answer);
      },
      (error: unknown) => {
        setPickingFolder(false);
        notices.say(errorText(t, error), true);
      },
    );
  };

  return (
    <div className="py-3" data-testid="settings-destinations">
      <p className="text-md font-medium">{t("settings.destinations")}</p>
      <p className="text-sm text-muted">{t("settings.destinationsHint")}</p>
      {list !== null && list.length === 0 && <p className="mt-2 text-sm text-muted">{t("settings.noDestinations")}</p>}
      <ul className="mt-1 divide-y divide-line" data-testid="destination-list">
        {(list ?? []).map((destination) => (
          <DestinationRow key={destination.id} destination={destination} onRemove={() => setRemoving(destination)} />
        ))}
      </ul>
      <div className="mt-2 flex flex-wrap gap-2">
        {canAddFolder && (
          <button type="button" className={BUTTON} disabled={pickingFolder} data-testid="destination-add-folder" onClick={addFolder}>
            {t("settings.addFolder")}
          </button>
        )}
        {canAddBucket && (
          <button type="button" className={BUTTON} data-testid="destination-add-bucket" onClick={() => setAddingBucket(true)}>
            {t("settings.addBucket")}
          </button>
        )}
      </div>
      {removing && (
        <RemoveConfirm
          destination={removing}
          onClose={() => setRemoving(null)}
          onRemoved={(next) => {
            setRemoving(null);
            setList(next);
          }}
        />
      )}
      {addingBucket && <BucketDialog onClose={() => setAddingBucket(false)} onAdded={setList} />}
    </div>
  );
}
