// The new-collection dialog (the sidebar's "+" and "new inside") and the delete confirmation.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../ipc/client";
import type { Collection } from "../../ipc/records";
import { currentLanguage } from "../../i18n";
import { errorText } from "../../i18n/errors";
import { useNavigation } from "../../shell/navigationContext";
import { useCatalogue } from "../../shell/catalogueContext";
import { useNotices } from "../../shell/notices";
import { registerSurface, type SurfaceProps } from "../../shell/surfaces";
import { DialogFooter, FIELD, Modal } from "../../widgets/Modal";

/** The parent the next new-collection dialog creates in; set just before the dialog opens. */
export const newCollectionPlace: { parent: number | null } = { parent: null };

function NewCollectionDialog({ close }: SurfaceProps) {
  const { t } = useTranslation();
  const catalogue = useCatalogue();
  const [parent] = useState(() => {
    const id = newCollectionPlace.parent;
    newCollectionPlace.parent = null;
    return catalogue.collections.find((c) => c.id === id) ?? null;
  });
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const title = parent ? t("collection.titleInside", { name: parent.name }) : t("collection.title");
  const create = () => {
    const trimmed = name.trim();
    if (trimmed === "" || busy) return;
    setBusy(true);
    setError("");
    api.createCollection(trimmed, parent?.id ?? null).then(
      () => {
        catalogue.refreshLibrary();
        close();
      },
      (failure: unknown) => {
        setBusy(false);
        setError(errorText(t, failure));
      },
    );
  };
  return (
    <Modal label={title} busy={busy} onClose={close} testId="collection-dialog">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          create();
        }}
      >
        <h2 className="text-lg font-semibold">{title}</h2>
        <label className="mt-4 block text-sm font-medium" htmlFor="collection-name">
          {t("collection.name")}
        </label>
        <input
          id="collection-name"
          autoFocus
          value={name}
          placeholder={t("collection.placeholder")}
          onChange={(e) => setName(e.target.value)}
          className={`mt-1 ${FIELD}`}
        />
        <p role="alert" className="mt-2 min-h-5 text-sm text-danger">
          {error}
        </p>
        <DialogFooter space="mt-3" cancel={t("common.cancel")} confirm={t("collection.create")} busy={busy} blocked={name.trim() === ""} onCancel={close} />
      </form>
    </Modal>
  );
}

registerSurface("collection", NewCollectionDialog);

export function DeleteCollectionDialog({ collection, children, onClose }: { collection: Collection; children: Collection[]; onClose(): void }) {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const catalogue = useCatalogue();
  const notices = useNotices();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const names = children.map((c) => `“${c.name}”`);
  const confirm = () => {
    setBusy(true);
    setError("");
    api.deleteCollection(collection.id).then(
      () => {
        if (navigation.nav.page === "library" && navigation.nav.filters.collectionId === collection.id) navigation.navigate({});
        catalogue.refreshLibrary();
        notices.say(t("notice.deleted"));
        onClose();
      },
      (failure: unknown) => {
        setBusy(false);
        setError(errorText(t, failure));
      },
    );
  };
  return (
    <Modal label={t("confirm.deleteCollection")} busy={busy} onClose={onClose} testId="delete-collection">
      <h2 className="text-lg font-semibold">{t("confirm.deleteCollection")}</h2>
      <p className="mt-3 text-md text-muted">{t("confirm.deleteCollectionText", { name: collection.name })}</p>
      {names.length === 1 && <p className="mt-2 text-md text-muted">{t("confirm.deleteCollectionChild", { name: names[0] })}</p>}
      {names.length > 1 && (
        <p className="mt-2 text-md text-muted">
          {t("confirm.deleteCollectionChildren", {
            names: new Intl.ListFormat(currentLanguage(), { type: "conjunction" }).format(names),
          })}
        </p>
      )}
      <p role="alert" className="mt-2 min-h-5 text-sm text-danger">
        {error}
      </p>
      <DialogFooter space="mt-3" cancel={t("common.keep")} confirm={t("confirm.delete")} busy={busy} danger focusCancel onCancel={onClose} onConfirm={confirm} />
    </Modal>
  );
}
