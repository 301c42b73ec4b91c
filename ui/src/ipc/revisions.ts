// Bookmark events can race: only a change newer than the one shown for that id is applied.
import type { Bookmark, ChangeEvent } from "./records";

export class RevisionBook {
  private readonly newest = new Map<number, number>();

  /** Notes what a fetched list shows, so that older events for those ids are ignored. */
  saw(bookmarks: readonly Bookmark[]): void {
    for (const b of bookmarks) this.newest.set(b.id, Math.max(this.newest.get(b.id) ?? 0, b.revision));
  }

  /** Forgets every revision: a replaced library numbers its changes afresh. */
  forget(): void {
    this.newest.clear();
  }

  /** Whether the event should be applied; `shown` is the record on screen, when there is one. */
  accept(event: ChangeEvent, shown?: Bookmark): boolean {
    const seen = this.newest.get(event.id);
    if (seen !== undefined && event.revision < seen) return false;
    if (seen !== undefined && event.revision === seen) {
      if (!shown || !event.bookmark || shown.offline_at === event.bookmark.offline_at) return false;
    }
    this.newest.set(event.id, event.revision);
    return true;
  }
}
