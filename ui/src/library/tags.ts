// Tag entry: typed text split at the separators people use in their own scripts.

const SEPARATORS = /[,，、]/;

/** The tags a typed text names: split, trimmed, lower-cased in the interface language, no empties. */
export function splitTags(text: string, language: string): string[] {
  return text
    .split(SEPARATORS)
    .map((part) => part.trim().toLocaleLowerCase(language))
    .filter((part) => part !== "");
}

/** The tag list after typing `text`: new names appended once, names already present skipped. */
export function addTags(tags: readonly string[], text: string, language: string): string[] {
  const out = [...tags];
  for (const tag of splitTags(text, language)) if (!out.includes(tag)) out.push(tag);
  return out;
}

export function hasSeparator(text: string): boolean {
  return SEPARATORS.test(text);
}
