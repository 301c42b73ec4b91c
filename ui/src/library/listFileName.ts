// The identifier a shared list carries and the file name proposed for a list saved under it.
// The identifier follows the program's own rule, so that the page and the program name a list
// alike; the file name keeps the title's letters in any script.

const MOST = 64;

const cut = (slug: string) => [...slug].slice(0, MOST).join("").replace(/-+$/, "");

/**
 * The title trimmed and in lower case, ASCII letters and digits kept, every run of other
 * characters one "-", at most 64 characters, no "-" at either end.
 */
export function listSlug(title: string): string {
  let slug = "";
  for (const char of title.trim().toLowerCase()) {
    if (/^[a-z0-9]$/.test(char)) slug += char;
    else if (slug !== "" && !slug.endsWith("-")) slug += "-";
  }
  return cut(slug);
}

/** The title in lower case (NFC), letters, digits and marks of any script kept, other runs one "-". */
export function listFileName(title: string): string {
  const slug = cut(title.normalize("NFC").toLowerCase().replace(/[^\p{L}\p{N}\p{M}]+/gu, "-").replace(/^-+/, ""));
  return `${slug || "list"}.tvin`;
}

/** The list's identifier: the program's slug. */
export function listId(title: string): string {
  return listSlug(title);
}
