// The selection bar's tag field: typing offers the library's tags that hold the typed text, with
// how often each is used; the arrow keys walk the offers and Enter takes one or the typed name.
import { useId, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import type { TagCount } from "../../ipc/records";
import { splitTags, suggestTags } from "../../library/tags";

export function TagPicker(props: { tags: readonly TagCount[]; disabled: boolean; onPick(name: string): void }) {
  const { t, i18n } = useTranslation();
  const listId = useId();
  const [text, setText] = useState("");
  const [open, setOpen] = useState(false);
  // -1 = no offer highlighted: Enter then takes the typed name.
  const [active, setActive] = useState(-1);
  const offers = open ? suggestTags(props.tags, text) : [];

  const pick = (name: string) => {
    setText("");
    setOpen(false);
    setActive(-1);
    props.onPick(name);
  };
  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.nativeEvent.isComposing) return;
    const step = event.key === "ArrowDown" ? 1 : event.key === "ArrowUp" ? -1 : 0;
    if (step !== 0 && offers.length > 0) {
      event.preventDefault();
      // The walk passes through "none" between the last offer and the first.
      const slots = offers.length + 1;
      setActive((at) => ((at + 1 + step + slots) % slots) - 1);
    } else if (event.key === "Enter") {
      event.preventDefault();
      const chosen = offers[active]?.name ?? splitTags(text, i18n.language)[0];
      if (chosen) pick(chosen);
    } else if (event.key === "Escape" && open) {
      event.stopPropagation();
      setOpen(false);
      setActive(-1);
    }
  };

  return (
    <span className="relative">
      <input
        role="combobox"
        aria-expanded={offers.length > 0}
        aria-controls={listId}
        aria-autocomplete="list"
        aria-activedescendant={offers[active] ? `${listId}-${active}` : undefined}
        aria-label={t("selection.tag")}
        placeholder={t("selection.tag")}
        data-testid="selection-tag"
        value={text}
        disabled={props.disabled}
        onChange={(e) => {
          setText(e.target.value);
          setOpen(true);
          setActive(-1);
        }}
        onKeyDown={onKey}
        onBlur={() => {
          setOpen(false);
          setActive(-1);
        }}
        className="w-32 rounded-md bg-well px-1.5 py-0.5"
      />
      {offers.length > 0 && (
        <ul
          id={listId}
          role="listbox"
          data-testid="tag-offers"
          className="absolute bottom-full left-0 z-30 mb-1 min-w-40 rounded-lg bg-raised py-1 text-sm shadow-menu"
        >
          {offers.map((tag, index) => (
            <li
              key={tag.name}
              id={`${listId}-${index}`}
              role="option"
              aria-selected={index === active}
              data-tag-offer={tag.name}
              // Taken on press so that the field's blur does not close the list first.
              onMouseDown={(e) => {
                e.preventDefault();
                pick(tag.name);
              }}
              className={`flex cursor-default items-center gap-3 px-3 py-1 ${index === active ? "bg-hover" : ""}`}
            >
              <span className="min-w-0 flex-1 truncate">{tag.name}</span>
              <span className="text-xs tabular-nums text-meta">{tag.count ?? 0}</span>
            </li>
          ))}
        </ul>
      )}
    </span>
  );
}
