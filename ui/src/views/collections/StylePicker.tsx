// The floating colour-and-icon panel of one collection; every choice is sent at once.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import type { Collection } from "../../ipc/records";
import { COLOURS, colourOf, isEmoji, lastEmoji } from "../../library/tree";
import { keepTabInside } from "../../widgets/focusTrap";
import { ICONS } from "./icons";

const COLUMNS = 8;
const INSIDE = 8;

/** Moves the focus inside a group of buttons with the arrow keys; `step` is the row length for Up and Down. */
function arrowFocus(event: KeyboardEvent<HTMLElement>, step: number) {
  const moves: Record<string, number> = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -step, ArrowDown: step };
  const by = moves[event.key];
  if (by === undefined) return;
  const buttons = [...event.currentTarget.querySelectorAll<HTMLElement>("[role=radio]")];
  const at = buttons.indexOf(document.activeElement as HTMLElement);
  const next = buttons[Math.min(Math.max(at + by, 0), buttons.length - 1)];
  event.preventDefault();
  next?.focus();
}

export function StylePicker(props: {
  collection: Collection;
  anchor: DOMRect;
  onStyle(color: string | null, icon: string | null): void;
  onClose(): void;
}) {
  const { t } = useTranslation();
  const { collection, anchor, onStyle, onClose } = props;
  const panel = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState({ left: anchor.right + INSIDE, top: anchor.top });
  const [typed, setTyped] = useState(collection.icon && isEmoji(collection.icon) ? collection.icon : "");
  const colour = COLOURS.find((c) => c === collection.color) ?? null;
  const shown = colourOf(collection);

  useLayoutEffect(() => {
    const box = panel.current?.getBoundingClientRect();
    if (!box) return;
    let left = anchor.right + INSIDE;
    if (left + box.width > window.innerWidth - INSIDE) left = anchor.left - box.width - INSIDE;
    left = Math.max(INSIDE, Math.min(left, window.innerWidth - box.width - INSIDE));
    const top = Math.max(INSIDE, Math.min(anchor.top, window.innerHeight - box.height - INSIDE));
    setPlace({ left, top });
  }, [anchor]);

  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    panel.current?.querySelector<HTMLElement>("[role=radio][aria-checked=true], [role=radio]")?.focus();
    const outside = (event: PointerEvent) => {
      if (!panel.current?.contains(event.target as Node)) close.current();
    };
    window.addEventListener("pointerdown", outside, true);
    return () => window.removeEventListener("pointerdown", outside, true);
  }, []);

  return (
    <div
      ref={panel}
      role="dialog"
      aria-label={t("collectionStyle.label")}
      data-testid="style-picker"
      className="fixed z-50 w-[300px] rounded-xl bg-raised p-3 shadow-menu"
      style={{ left: place.left, top: place.top }}
      onKeyDown={(e) => {
        keepTabInside(e, panel.current);
        if (e.key === "Escape") {
          e.stopPropagation();
          onClose();
        }
      }}
    >
      <p className="text-xs font-semibold text-meta">{t("collectionStyle.label")}</p>
      <div role="radiogroup" aria-label={t("collectionStyle.colour")} className="mt-2 flex gap-2" onKeyDown={(e) => arrowFocus(e, 1)}>
        {COLOURS.map((c) => (
          <button
            key={c}
            type="button"
            role="radio"
            data-colour={c}
            aria-checked={shown === c}
            tabIndex={shown === c ? 0 : -1}
            aria-label={t(`collectionStyle.colours.${c}`)}
            title={t(`collectionStyle.colours.${c}`)}
            onClick={() => onStyle(c, collection.icon)}
            className={`h-6 w-6 rounded-full ${shown === c ? "ring-2 ring-ink ring-offset-2 ring-offset-raised" : ""}`}
            style={{ background: `var(--zq-${c})` }}
          />
        ))}
      </div>
      <div
        role="radiogroup"
        aria-label={t("collectionStyle.icon")}
        className="mt-3 grid grid-cols-8 gap-1"
        onKeyDown={(e) => arrowFocus(e, COLUMNS)}
      >
        {ICONS.map(([name, Icon]) => (
          <button
            key={name}
            type="button"
            role="radio"
            data-icon-choice={name}
            aria-checked={collection.icon === name}
            aria-label={name}
            tabIndex={collection.icon === name ? 0 : -1}
            onClick={() => onStyle(colour, name)}
            className={`flex h-8 w-8 items-center justify-center rounded-md hover:bg-hover ${
              collection.icon === name ? "bg-hover" : ""
            }`}
          >
            <Icon size={16} style={{ color: `var(--zq-${shown})` }} aria-hidden />
          </button>
        ))}
      </div>
      <label className="mt-3 block text-xs font-medium text-meta" htmlFor="collection-emoji">
        {t("collectionStyle.emoji")}
      </label>
      <input
        id="collection-emoji"
        data-testid="emoji-field"
        value={typed}
        onChange={(e) => {
          const text = e.target.value;
          if (text === "") {
            setTyped("");
            if (collection.icon && isEmoji(collection.icon)) onStyle(colour, null);
            return;
          }
          const emoji = lastEmoji(text, collection.icon);
          setTyped(emoji ?? text);
          if (emoji) onStyle(colour, emoji);
        }}
        className="mt-1 w-full rounded-lg border border-line bg-card px-2 py-1 text-md outline-none focus:border-accent"
      />
      <div className="mt-3 flex justify-between">
        <button type="button" className="rounded-lg px-2 py-1 text-sm hover:bg-hover" onClick={() => onStyle(colour, null)}>
          {t("collectionStyle.dot")}
        </button>
        <button type="button" className="rounded-lg bg-secondary px-3 py-1 text-sm font-medium" onClick={onClose}>
          {t("common.done")}
        </button>
      </div>
    </div>
  );
}
