// The settings row listing tag names the program tidied: each old name with its invisible
// characters marked, then what it is called now.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../ipc/client";
import type { CleanedTag } from "../../ipc/records";

function isCleanedTag(value: unknown): value is CleanedTag {
  const entry = value as CleanedTag | null;
  return !!entry && typeof entry.key === "string" && Array.isArray(entry.parts);
}

export function CleanedTags() {
  const { t } = useTranslation();
  const [entries, setEntries] = useState<CleanedTag[]>([]);
  const [open, setOpen] = useState(false);

  useEffect(() => {
    const load = () =>
      api.getCleanedTags().then(
        (answer: unknown) => setEntries(Array.isArray(answer) ? answer.filter(isCleanedTag) : []),
        () => setEntries([]),
      );
    void load();
    return api.onLibraryInvalidated(() => void load());
  }, []);

  if (entries.length === 0) return null;
  return (
    <section className="py-3" data-testid="cleaned-tags">
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <h2 className="text-md font-semibold">{t("settings.cleanedTags")}</h2>
          <p className="text-sm text-muted">{t("settings.cleanedTagsHint", { count: entries.length })}</p>
        </div>
        <button type="button" aria-expanded={open} className="rounded-lg bg-secondary px-3 py-1.5 text-sm font-medium hover:bg-secondary-hover" onClick={() => setOpen((was) => !was)}>
          {t(open ? "settings.cleanedTagsHide" : "settings.cleanedTagsShow")}
        </button>
      </div>
      {open && (
        <ul className="mt-3 flex flex-col gap-1.5 text-sm">
          {entries.map((entry) => (
            <li key={entry.key} className="flex flex-wrap items-center gap-1.5" data-cleaned-tag={entry.key}>
              <span className="flex flex-wrap items-center gap-0.5">
                {/* An unseen piece arrives as its code point ("U+200B"), drawn as a small label. */}
                {entry.parts.map((part, index) =>
                  part.unseen ? (
                    <code key={index} className="rounded bg-well px-1 text-2xs text-danger">
                      {part.text}
                    </code>
                  ) : (
                    <span key={index} className="whitespace-pre">
                      {part.text}
                    </span>
                  ),
                )}
              </span>
              <span aria-hidden className="text-meta">
                →
              </span>
              {entry.now_named === null ? (
                <span className="text-muted italic">{t("settings.cleanedNothingLeft")}</span>
              ) : (
                <span className="font-medium">{entry.now_named}</span>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
