// The identifier a shared list carries and the file name proposed for a list saved under it: the
// program's own rule, so that the page and the program name a list alike.

const MOST = 64;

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
  return slug.slice(0, MOST).replace(/-+$/, "");
}

export function listFileName(title: string): string {
  return `${listSlug(title) || "list"}.tvin`;
}

/** The list's identifier: the same slug. */
export function listId(title: string): string {
  return listSlug(title);
}
