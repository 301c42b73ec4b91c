// The question before anything is deleted for good: one bookmark, the selected ones of the trash,
// or the whole trash; answering yes carries the deletion out and says how it went.
import { useTranslation } from "react-i18next";
import { errorText } from "../../i18n/errors";
import { remembered } from "../../i18n/remembered";
import { api } from "../../ipc/client";
import type { Bookmark } from "../../ipc/records";
import { useCatalogue } from "../../shell/catalogueContext";
import { useNotices } from "../../shell/notices";
import { DialogFooter, Modal } from "../../widgets/Modal";
import { cutName } from "./bulk";

export type Confirm = { kind: "purge"; bookmark: Bookmark } | { kind: "purgeMany"; ids: number[] } | { kind: "empty"; count: number };

interface PurgeConfirmProps {
  confirm: Confirm;
  purgeOne: (b: Bookmark) => Promise<unknown>;
  /** After the selected bookmarks were deleted. */
  onPurgedMany: () => void;
  /** After the trash was emptied. */
  onEmptied: () => void;
  onClose: () => void;
}

export function PurgeConfirm({ confirm, purgeOne, onPurgedMany, onEmptied, onClose }: PurgeConfirmProps) {
  const t = remembered(useTranslation().t);
  const notices = useNotices();
  const catalogue = useCatalogue();
  const failed = (error: unknown) => {
    notices.say(errorText(t, error), true);
    onClose();
  };
  const purge = () => {
    if (confirm.kind === "purge") void purgeOne(confirm.bookmark).then(onClose);
    else if (confirm.kind === "purgeMany")
      api.deleteForeverMany(confirm.ids).then(() => {
        notices.say(t("bulk.purged", { count: confirm.ids.length }));
        onPurgedMany();
        onClose();
      }, failed);
    else
      api.emptyTrash().then((count) => {
        notices.say(t("notice.emptied", { count: typeof count === "number" ? count : confirm.count }));
        onEmptied();
        catalogue.refreshLibrary();
        onClose();
      }, failed);
  };
  const heading = t(confirm.kind === "purge" ? "confirm.deleteForever" : "confirm.emptyTrash");
  return (
    <Modal label={heading} onClose={onClose} testId="confirm">
      <h2 className="text-lg font-semibold">{heading}</h2>
      <p className="mt-3 text-md text-muted">
        {confirm.kind === "purge"
          ? t("confirm.deleteForeverText", { title: cutName(confirm.bookmark.title || confirm.bookmark.url) })
          : t("confirm.emptyTrashText", { count: confirm.kind === "empty" ? confirm.count : confirm.ids.length })}
      </p>
      <DialogFooter cancel={t("common.cancel")} confirm={t("confirm.deleteForeverButton")} danger focusCancel onCancel={onClose} onConfirm={purge} />
    </Modal>
  );
}
