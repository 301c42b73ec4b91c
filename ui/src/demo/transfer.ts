// The demo's imitation of whole files moving in and out of the library: importing a browser's
// bookmarks file and exporting, answered in the program's shapes.
import { EVENTS } from "../ipc/catalogue";
import { readBookmarkFile, type SkipReason } from "../library/bookmarkFile";
import type { DemoLibrary } from "./library";

type Handler = (args: Record<string, unknown>) => unknown;

/** As many skipped addresses as the program lists by name. */
const LISTED_SKIPS = 200;
const EXPORT_FORMATS = new Set(["html", "json", "csv"]);

function localDate(now: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
}

export function transferHandlers(library: DemoLibrary, emit: (event: string, payload: unknown) => void): Record<string, Handler> {
  return {
    import_html_bookmarks: (a) => {
      const file = readBookmarkFile(String(a.htmlContent ?? ""));
      const reasons: Record<SkipReason, number> = { not_web: 0, invalid: 0, repeated: 0 };
      for (const skip of file.skipped) reasons[skip.reason]++;
      const report = library.importLinks(file.links, a.toInbox === true, (done, total) =>
        emit(EVENTS.onImportProgress, { done, total }),
      );
      emit(EVENTS.onLibraryInvalidated, null);
      return {
        added: report.added,
        existing: report.existing,
        in_trash: report.in_trash,
        ...reasons,
        skipped: file.skipped.slice(0, LISTED_SKIPS),
        collections: report.collections,
        tags: report.tags,
      };
    },
    // The demo writes no files: it answers as the program does once the person chose where.
    export_library: (a) => {
      const format = String(a.format);
      if (!EXPORT_FORMATS.has(format)) throw new Error(`Unknown export format ${format}`);
      const ids = Array.isArray(a.ids) ? a.ids : null;
      const count = ids ? ids.length : library.counts().total;
      const file_name = `tessaly-tack-${ids ? "selected-" : ""}${localDate(new Date())}.${format}`;
      return { outcome: "saved", file_name, count };
    },
  };
}
