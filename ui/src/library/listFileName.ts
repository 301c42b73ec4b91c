// The file name and the identifier a shared list is saved under, made from its title.

const MOST = 64;

/** The title in lower case, each run of characters other than letters, digits and marks one "-". */
export function listSlug(title: string): string {
  const slug = title
    .normalize("NFC")
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\p{M}]+/gu, "-");
  return [...slug].slice(0, MOST).join("").replace(/-+$/, "");
}

export function listFileName(title: string): string {
  return `${listSlug(title) || "list"}.tvin`;
}

/** The same slug in ASCII letters and digits only. */
export function listId(title: string): string {
  return listSlug(title).replace(/[^a-z0-9]/g, "");
}
