// What a group of duplicates becomes when merged into its main bookmark: the page's preview
// shows exactly what the program will write.
import type { Bookmark } from "../ipc/records";

export interface Merged {
  tags: string[];
  /** The distinct trimmed notes, the main's first, joined by a blank line; null when none. */
  notes: string | null;
  noteCount: number;
  favorite: boolean;
  collection_id: number | null;
  triaged_at: string | null;
  created_at: string;
}

/** The others in the order the merge visits them: oldest first, equal times as given. */
export function oldestFirst(others: readonly Bookmark[]): Bookmark[] {
  return [...others].sort((a, b) => (a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : 0));
}

export function mergedFields(main: Bookmark, othersGiven: readonly Bookmark[]): Merged {
  const others = oldestFirst(othersGiven);
  const tags = [...(main.tags ?? [])];
  const notes: string[] = [];
  const addNote = (text: string | null) => {
    const trimmed = (text ?? "").trim();
    if (trimmed !== "" && !notes.includes(trimmed)) notes.push(trimmed);
  };
  addNote(main.notes);
  let favorite = main.is_favorite;
  let collection = main.collection_id;
  let triaged = main.triaged_at;
  let created = main.created_at;
  for (const other of others) {
    addNote(other.notes);
    favorite ||= other.is_favorite;
    collection ??= other.collection_id;
    triaged ??= other.triaged_at;
    if (other.created_at < created) created = other.created_at;
    for (const tag of other.tags ?? []) if (!tags.includes(tag)) tags.push(tag);
  }
  return {
    tags,
    notes: notes.length > 0 ? notes.join("\n\n") : null,
    noteCount: notes.length,
    favorite,
    collection_id: collection,
    triaged_at: triaged,
    created_at: created,
  };
}
