// Naming a new collection for the selection: inline in the sidebar, or as a dialog in a narrow window.
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { colourOf } from "../../library/tree";
import { registerSurface, type SurfaceProps } from "../../shell/surfaces";
import { DialogFooter, Modal } from "../../widgets/Modal";
import { openDraft, useDraft, type Draft } from "./newCollectionDraft";

function useName(draft: Draft | null) {
  const [name, setName] = useState(draft?.suggestion ?? "");
  const used = useRef(false);
  // Enter with no name leaves the field, as Escape does; a draft creates only once.
  const submit = () => {
    openDraft(null);
    if (!draft || used.current || name.trim() === "") return;
    used.current = true;
    draft.create(name.trim());
  };
  return { name, setName, submit };
}

export function NewCollectionField() {
  const draft = useDraft();
  if (!draft) return null;
  return <InlineField key={draft.nextId} draft={draft} />;
}

function InlineField({ draft }: { draft: Draft }) {
  const { t } = useTranslation();
  const { name, setName, submit } = useName(draft);
  return (
    <div className="px-2.5 py-1" data-testid="new-collection-field">
      <div className="flex items-center gap-2">
        <span className="h-2.5 w-2.5 shrink-0 rounded-full" style={{ background: `var(--zq-${colourOf({ id: draft.nextId, color: null })})` }} aria-hidden />
        <input
          autoFocus
          aria-label={t("selection.newCollection")}
          value={name}
          onChange={(e) => setName(e.target.value)}
          onFocus={(e) => e.currentTarget.select()}
          onKeyDown={(e) => {
            if (e.nativeEvent.isComposing) return;
            if (e.key === "Enter") submit();
            else if (e.key === "Escape") {
              e.stopPropagation();
              openDraft(null);
            }
          }}
          onBlur={() => openDraft(null)}
          className="min-w-0 flex-1 rounded-md bg-well px-1.5 py-0.5 text-md outline-none"
        />
        <span className="text-sm tabular-nums text-meta" data-testid="new-collection-count">
          {draft.count}
        </span>
      </div>
      <p className="mt-0.5 pl-4.5 text-xs text-subtle">
        {t("sidebar.newCollectionCreate")} · {t("sidebar.newCollectionCancel")}
      </p>
    </div>
  );
}

function SelectionCollectionDialog({ close }: SurfaceProps) {
  const { t } = useTranslation();
  const draft = useDraft();
  const { name, setName, submit } = useName(draft);
  const leave = () => {
    openDraft(null);
    close();
  };
  return (
    <Modal label={t("selection.newCollection")} onClose={leave} testId="selection-collection">
      <h2 className="text-lg font-semibold">{t("selection.newCollection")}</h2>
      <input
        autoFocus
        aria-label={t("collection.name")}
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.nativeEvent.isComposing) {
            submit();
            close();
          }
        }}
        className="mt-4 w-full rounded-lg bg-well px-2.5 py-1.5 text-md"
      />
      <DialogFooter
        cancel={t("common.cancel")}
        confirm={t("collection.create")}
        blocked={name.trim() === ""}
        onCancel={leave}
        onConfirm={() => {
          submit();
          close();
        }}
      />
    </Modal>
  );
}

registerSurface("selectionCollection", SelectionCollectionDialog);
