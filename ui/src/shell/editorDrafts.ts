// What the bookmark editor holds that is not saved yet, per bookmark. Leaving the library page,
// switching mode or opening another bookmark must not throw typed edits away: the editor comes
// back with them, and only saving, cancelling or trashing the bookmark lets them go.
export interface EditorDraft {
  title: string;
  notes: string;
  tags: string[];
  collection: number | null;
}

const drafts = new Map<number, EditorDraft>();

export const editorDrafts = {
  get: (id: number): EditorDraft | undefined => drafts.get(id),
  /** Keeps the editor's values, or forgets them when they equal what is saved (null). */
  keep(id: number, draft: EditorDraft | null): void {
    if (draft) drafts.set(id, draft);
    else drafts.delete(id);
  },
  unsaved: (id: number | null): boolean => id !== null && drafts.has(id),
  drop: (id: number): void => void drafts.delete(id),
};
