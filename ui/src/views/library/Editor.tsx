// The bookmark editor pane: title, collection, tags and notes of one bookmark.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../ipc/client";
import type { Bookmark, Collection } from "../../ipc/records";
import { errorText } from "../../i18n/errors";
import { shownAddress } from "../../library/links";
import { buildTree, flatten } from "../../library/tree";
import { editorDrafts } from "../../shell/editorDrafts";
import { undoNotice } from "../../shell/undoNotice";
import { useCatalogue } from "../../shell/catalogueContext";
import { useNavigation } from "../../shell/navigationContext";
import { useNotices } from "../../shell/notices";
import { Modal } from "../../widgets/Modal";
import { TagField } from "./TagField";

const INDENT = "\u00a0\u00a0\u00a0";

function collectionOptions(collections: Collection[]) {
  return flatten(buildTree(collections)).map((node) => ({
    id: node.collection.id,
    label: INDENT.repeat(Math.min(node.depth, 2)) + node.collection.name,
  }));
}

type EditorProps = { bookmark: Bookmark; onClose: () => void; onSaved?: () => void };

/** The editor docked beside the list in a wide window, and as a drawer over it otherwise. */
export function EditorPane(props: EditorProps) {
  const { t } = useTranslation();
  const navigation = useNavigation();
  if (navigation.wide) return <Editor {...props} />;
  return (
    <Modal drawer label={t("card.edit")} onClose={props.onClose} testId="editor-drawer">
      <Editor {...props} />
    </Modal>
  );
}

function Editor({ bookmark, onClose, onSaved }: EditorProps) {
  const { t } = useTranslation();
  const catalogue = useCatalogue();
  const notices = useNotices();
  // Edits left unsaved when the editor last closed without a save or a cancel come back.
  const [draft] = useState(() => editorDrafts.get(bookmark.id));
  const [title, setTitle] = useState(draft?.title ?? bookmark.title);
  const [notes, setNotes] = useState(draft?.notes ?? bookmark.notes ?? "");
  const [tags, setTags] = useState<string[]>(draft?.tags ?? bookmark.tags ?? []);
  const [collection, setCollection] = useState<number | null>(draft ? draft.collection : bookmark.collection_id);
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const [titleMissing, setTitleMissing] = useState(false);
  const titleField = useRef<HTMLInputElement>(null);
  const notesField = useRef<HTMLTextAreaElement>(null);
  const opening = useRef(0);
  useEffect(() => {
    opening.current++;
    // The editor opens on the notes, with the caret after what is written.
    const field = notesField.current;
    if (!field) return;
    field.focus();
    field.setSelectionRange(field.value.length, field.value.length);
  }, [bookmark.id]);

  useEffect(() => {
    const saved = bookmark.tags ?? [];
    const changed =
      title !== bookmark.title ||
      notes !== (bookmark.notes ?? "") ||
      collection !== bookmark.collection_id ||
      tags.length !== saved.length ||
      tags.some((tag, i) => tag !== saved[i]);
    editorDrafts.keep(bookmark.id, changed ? { title, notes, tags, collection } : null);
  }, [bookmark, title, notes, tags, collection]);

  const save = () => {
    const trimmed = title.trim();
    if (trimmed === "") {
      setTitleMissing(true);
      titleField.current?.focus();
      return;
    }
    const mine = opening.current;
    setSaving(true);
    setFailed(null);
    api
      .updateBookmark(bookmark.id, {
        title: trimmed,
        notes: notes === "" ? null : notes,
        tags,
        ...(collection === bookmark.collection_id ? {} : { collection_id: collection }),
      })
      .then(
        (answer) => {
          setSaving(false);
          if (mine !== opening.current) return;
          const command = (answer as { command?: number | null }).command ?? null;
          notices.say(
            t("notice.saved"),
            false,
            command === null
              ? undefined
              : () =>
                  void api.undo(command).then(
                    (outcome) => notices.say(undoNotice(t, outcome)),
                    (error: unknown) => notices.say(errorText(t, error), true),
                  ),
          );
          onSaved?.();
          onClose();
        },
        (error: unknown) => {
          setSaving(false);
          setFailed(t("editor.saveFailed", { error: errorText(t, error) }));
        },
      );
  };

  return (
    <form
      className="flex w-96 shrink-0 flex-col gap-3 overflow-y-auto border-l border-line bg-card p-4"
      data-testid="editor"
      onSubmit={(event) => {
        event.preventDefault();
        save();
      }}
      onKeyDown={(event) => {
        if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
          event.preventDefault();
          (document.activeElement as HTMLElement | null)?.blur();
          save();
        }
      }}
    >
      <a
        href={bookmark.url}
        onClick={(event) => {
          event.preventDefault();
          void api.openUrl(bookmark.url);
        }}
        className="truncate text-sm text-accent"
        data-testid="editor-address"
      >
        {shownAddress(bookmark.url)}
      </a>
      <label className="flex flex-col gap-1 text-sm font-medium">
        {t("editor.title")}
        <input
          ref={titleField}
          value={title}
          required
          aria-invalid={titleMissing}
          onChange={(event) => {
            setTitle(event.target.value);
            setTitleMissing(false);
          }}
          className="rounded-lg bg-well px-2 py-1.5 text-md font-normal"
          data-testid="editor-title"
        />
      </label>
      {titleMissing && (
        <p role="alert" className="text-sm text-danger" data-testid="title-required">
          {t("editor.titleRequired")}
        </p>
      )}
      <label className="flex flex-col gap-1 text-sm font-medium">
        {t("editor.collection")}
        <select
          value={collection ?? ""}
          onChange={(event) => setCollection(event.target.value === "" ? null : Number(event.target.value))}
          className="rounded-lg bg-well px-2 py-1.5 text-md font-normal"
        >
          <option value="">{t("card.noCollection")}</option>
          {collectionOptions(catalogue.collections).map((option) => (
            <option key={option.id} value={option.id}>
              {option.label}
            </option>
          ))}
        </select>
      </label>
      <label className="text-sm font-medium" htmlFor="editor-tags">
        {t("editor.tags")}
      </label>
      <TagField id="editor-tags" tags={tags} onChange={setTags} />
      <label className="flex flex-col gap-1 text-sm font-medium">
        {t("editor.notes")}
        <textarea
          ref={notesField}
          value={notes}
          placeholder={t("editor.notesPlaceholder")}
          onChange={(event) => setNotes(event.target.value)}
          rows={6}
          className="rounded-lg bg-well px-2 py-1.5 text-md font-normal"
          data-testid="editor-notes"
        />
      </label>
      {failed && (
        <p role="alert" className="text-sm text-danger" data-testid="editor-failure">
          {failed}
        </p>
      )}
      <div className="flex gap-2">
        <button type="submit" disabled={saving} className="rounded-lg bg-accent px-3 py-1.5 text-on-accent" data-testid="editor-save">
          {t(saving ? "editor.saving" : failed ? "editor.saveAgain" : "editor.save")}
        </button>
        <button type="button" onClick={onClose} className="rounded-lg px-3 py-1.5">
          {t("editor.cancel")}
        </button>
      </div>
    </form>
  );
}
