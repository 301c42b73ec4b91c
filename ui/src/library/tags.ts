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

/** How typed text and tag names are compared in the picker: lower case, with "ё" read as "е". */
export function foldForMatch(text: string): string {
  return text.toLowerCase().replaceAll("ё", "е");
}

/** Tags whose names hold the typed text, in the order given, at most `limit`. */
export function suggestTags<T extends { name: string }>(tags: readonly T[], typed: string, limit = 6): T[] {
  const wanted = foldForMatch(typed.trim());
  if (wanted === "") return [];
  const out: T[] = [];
  for (const tag of tags) {
    if (!foldForMatch(tag.name).includes(wanted)) continue;
    out.push(tag);
    if (out.length === limit) break;
  }
  return out;
}

/** Tags as people scan them: the most used first, then by name as the interface language sorts numbers. */
export function orderTags<T extends { name: string; count: number | null }>(tags: readonly T[], language: string): T[] {
  const collator = new Intl.Collator(language, { numeric: true });
  return [...tags].sort((a, b) => (b.count ?? 0) - (a.count ?? 0) || collator.compare(a.name, b.name));
}
