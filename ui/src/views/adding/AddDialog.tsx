// The add-a-link dialog: the link field, the bookmark already saved with that link, the suggested
// collection, where the link goes, and the optional title and tags.
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { Bookmark } from "../../ipc/records";
import { errorText } from "../../i18n/errors";
import { linkFromTransfer, shownAddress, textToLink } from "../../library/links";
import { buildTree, colourOf, flatten } from "../../library/tree";
import { useShell } from "../../shell/context";
import { useNotices } from "../../shell/notices";
import { registerSurface, type SurfaceProps } from "../../shell/surfaces";
import { TagField } from "../library/TagField";
import { BUTTON, FIELD, Modal, PRIMARY } from "../Modal";
import { destinationOf, domainFacts, saveLink, savedNotice, type Destination } from "./saveLink";

const CHECK_DELAY_MS = 220;
const DESTINATIONS: [Destination, string][] = [
  ["library", "import.library"],
  ["inbox", "nav.inbox"],
  ["reading", "nav.reading"],
];

function AddDialog({ close }: SurfaceProps) {
  const { t } = useTranslation();
  const shell = useShell();
  const notices = useNotices();
  const { filters } = shell.nav;
  const [text, setText] = useState("");
  const [destination, setDestination] = useState<Destination>(() => destinationOf(filters));
  // undefined = not chosen (the current collection, else the suggested one); null = none.
  const [chosen, setChosen] = useState<number | null | undefined>(undefined);
  const [more, setMore] = useState(false);
  const [title, setTitle] = useState("");
  const [tags, setTags] = useState<string[]>([]);
  const [existing, setExisting] = useState<Bookmark | null>(null);
  const [suggested, setSuggested] = useState<number | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const link = textToLink(text);
  const asked = useRef(0);

  useEffect(() => {
    setExisting(null);
    setSuggested(null);
    if (!link) return;
    const mine = ++asked.current;
    const timer = setTimeout(
      () =>
        void domainFacts(link).then((facts) => {
          if (mine !== asked.current) return;
          setExisting(facts.existing);
          setSuggested(facts.suggested);
        }),
      CHECK_DELAY_MS,
    );
    return () => clearTimeout(timer);
  }, [link]);

  const tree = useMemo(() => buildTree(shell.collections), [shell.collections]);
  const preset = filters.collectionId ?? suggested;
  const collection = destination === "inbox" ? null : chosen === undefined ? preset : chosen;

  const save = () => {
    if (!link || saving) return;
    setSaving(true);
    setError("");
    saveLink(link, { destination, collection }, title.trim() === "" ? null : title.trim(), tags).then(
      (saved) => {
        setSaving(false);
        if (saved.result.existing) {
          setExisting(saved.result.bookmark);
          return;
        }
        shell.changeFilters({});
        close();
        notices.notify(savedNotice(t, saved, shell.collections, notices.notify));
      },
      (failure: unknown) => {
        setSaving(false);
        setError(errorText(t, failure));
      },
    );
  };

  const heading = t("sidebar.newLink");
  return (
    <Modal label={heading} busy={saving} onClose={close} testId="add-dialog" width="w-[560px]">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
        onDragOver={(e) => e.preventDefault()}
        onDrop={(e) => {
          const dropped = linkFromTransfer(e.dataTransfer.getData("text/uri-list"), e.dataTransfer.getData("text/plain"));
          if (!dropped) return;
          e.preventDefault();
          setText(dropped);
        }}
      >
        <h2 className="text-lg font-semibold">{heading}</h2>
        <input
          autoFocus
          data-testid="add-link"
          aria-label={t("add.placeholder")}
          placeholder={t("add.placeholder")}
          value={text}
          onChange={(e) => setText(e.target.value)}
          className={`mt-4 ${FIELD}`}
        />
        <div className="mt-2 min-h-6 text-sm" data-testid="add-note">
          {existing ? (
            <span className="flex items-center gap-2">
              <span className="font-medium">{t("add.existing")}</span>
              <span className="truncate text-muted">{existing.title}</span>
              <button
                type="button"
                className="ml-auto rounded-md px-2 py-0.5 font-medium text-accent hover:bg-hover"
                onClick={() => {
                  close();
                  shell.setEditing(existing.id);
                }}
              >
                {t("add.show")}
              </button>
            </span>
          ) : link ? (
            <span className="text-muted">{shownAddress(link)}</span>
          ) : (
            <span className="text-muted">{t(text.trim() === "" ? "add.hint" : "add.notLink")}</span>
          )}
        </div>

        <div className="mt-3 flex flex-wrap gap-1.5" role="group" aria-label={t("add.where")}>
          {DESTINATIONS.map(([value, key]) => (
            <button
              key={value}
              type="button"
              aria-pressed={destination === value}
              data-destination={value}
              onClick={() => setDestination(value)}
              className={`rounded-full px-2.5 py-1 text-sm ${destination === value ? "bg-ink-btn text-on-ink-btn" : "bg-well hover:bg-hover"}`}
            >
              {t(key)}
            </button>
          ))}
        </div>
        {shell.collections.length > 0 && (
          <div className="mt-2 flex max-h-28 flex-wrap gap-1.5 overflow-y-auto" role="group" aria-label={t("editor.collection")}>
            {flatten(tree).map((node) => {
              const c = node.collection;
              const on = collection === c.id;
              const ancestors: string[] = [];
              for (let p = tree.parentOf.get(c.id); p; p = tree.parentOf.get(p.collection.id)) ancestors.unshift(p.collection.name);
              return (
                <button
                  key={c.id}
                  type="button"
                  data-collection-chip={c.id}
                  aria-pressed={on}
                  disabled={destination === "inbox"}
                  onClick={() => setChosen(on ? null : c.id)}
                  className={`flex items-center gap-1.5 rounded-full px-2.5 py-1 text-sm disabled:opacity-40 ${on ? "bg-accent-soft text-on-accent-soft ring-1 ring-accent" : "bg-well hover:bg-hover"}`}
                >
                  <span className="h-2 w-2 rounded-full" style={{ background: `var(--zq-${colourOf(c)})` }} aria-hidden />
                  {ancestors.map((name) => `${name} › `).join("")}
                  {c.name}
                  {suggested === c.id && <span className="text-xs text-meta">{t("add.suggested")}</span>}
                </button>
              );
            })}
          </div>
        )}

        {more ? (
          <div className="mt-3 flex flex-col gap-2">
            <label className="text-sm font-medium" htmlFor="add-title">
              {t("add.name")} · <span className="font-normal text-meta">{t("add.optional")}</span>
            </label>
            <input id="add-title" value={title} onChange={(e) => setTitle(e.target.value)} className={FIELD} />
            <label className="text-sm font-medium" htmlFor="add-tags">
              {t("editor.tags")}
            </label>
            <TagField id="add-tags" tags={tags} onChange={setTags} />
          </div>
        ) : (
          <button type="button" className="mt-3 text-sm text-accent" onClick={() => setMore(true)}>
            {t("add.more")}
          </button>
        )}

        <p role="alert" className="mt-2 min-h-5 text-sm text-danger" data-testid="add-error">
          {error}
        </p>
        <div className="mt-2 flex justify-end gap-2">
          <button type="button" className={BUTTON} disabled={saving} onClick={close}>
            {t("common.cancel")}
          </button>
          <button type="submit" className={PRIMARY} disabled={saving || !link} data-testid="add-save">
            {t(saving ? "add.saving" : "add.save")}
          </button>
        </div>
      </form>
    </Modal>
  );
}

registerSurface("add", AddDialog);
