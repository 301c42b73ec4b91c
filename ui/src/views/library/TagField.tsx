// Tag entry for the editor: separators add what was typed, Backspace in an empty input removes the last tag.
import { useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { X } from "lucide-react";
import { addTags, hasSeparator } from "../../library/tags";

export function TagField({ tags, onChange, id }: { tags: string[]; onChange: (tags: string[]) => void; id: string }) {
  const { t, i18n } = useTranslation();
  const [text, setText] = useState("");
  const take = (typed: string) => {
    onChange(addTags(tags, typed, i18n.language));
    setText("");
  };
  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.nativeEvent.isComposing) return;
    if ((event.key === "Enter" || event.key === ",") && text.trim() !== "") {
      event.preventDefault();
      take(text);
    } else if (event.key === "Backspace" && text === "" && tags.length > 0) {
      onChange(tags.slice(0, -1));
    }
  };
  return (
    <div className="flex flex-wrap items-center gap-1.5 rounded-lg bg-well px-2 py-1.5" data-testid="tag-field">
      {tags.map((tag) => (
        <span key={tag} className="flex items-center gap-1 rounded-full bg-card px-2 text-sm" data-tag={tag}>
          {tag}
          <button type="button" aria-label={t("editor.removeTag", { tag })} onClick={() => onChange(tags.filter((x) => x !== tag))}>
            <X size={12} aria-hidden />
          </button>
        </span>
      ))}
      <input
        id={id}
        value={text}
        onChange={(event) => {
          const value = event.target.value;
          // Separators typed with an input method are acted on when the composition ends.
          if (hasSeparator(value) && !(event.nativeEvent as InputEvent).isComposing) take(value);
          else setText(value);
        }}
        onCompositionEnd={(event) => hasSeparator(event.currentTarget.value) && take(event.currentTarget.value)}
        onKeyDown={onKey}
        onBlur={() => text.trim() !== "" && take(text)}
        className="min-w-24 flex-1 bg-transparent text-md outline-none"
      />
    </div>
  );
}
