// Taking a file into a dialog: chosen with the program's picker (which answers its head and reads
// the rest on request) or with the browser's, or dropped; told apart by kind and read with the cap
// of that kind. A browser bookmark file is read by the program, which keeps it for the import and
// answers only what the preview shows: a picked one is never read into the page at all.
import { callCommand } from "../../ipc/bridge";
import { api } from "../../ipc/client";
import { facts } from "../../ipc/facts";
import { serves } from "../../ipc/serving";
import type { BookmarkPreview } from "./bookmarkPreview";
import { fileSource, KIND_CAPS, LARGEST_CAP, recognise, type FileKind, type FileSource } from "./recognition";

export type Taken =
  | { state: "read"; kind: Exclude<FileKind, "bookmarks">; name: string; text: string }
  | { state: "bookmarks"; name: string; preview: BookmarkPreview }
  | { state: "cancelled" }
  | { state: "refused"; key: string; values?: Record<string, unknown> };

interface Picked {
  outcome: "picked" | "too_big" | "cancelled";
  name?: string;
  bytes?: number;
  head?: string;
}

const megabytes = (bytes: number) => Math.round(bytes / 1_048_576);
const tooBig = (cap: number): Taken => ({ state: "refused", key: "add.dropImportTooBig", values: { size: megabytes(cap) } });
const OTHER: Taken = { state: "refused", key: "add.dropImportOther" };

/** Whether the program's own picker chooses files here (inside the program, once it serves it). */
export function programPicks(): boolean {
  return facts.insideProgram && serves("pick_import_file", "read_picked_import", "forget_picked_import");
}

/** Recognises a file and reads it whole with its kind's cap; `release` lets go of a pick unread. */
export async function takeFrom(
  source: FileSource,
  accepts: ReadonlySet<FileKind>,
  release: () => Promise<unknown> = async () => {},
): Promise<Taken> {
  const found = await recognise(source, accepts);
  if (found.state === "refused") {
    await release().catch(() => {});
    return found.reason === "tooBig" ? tooBig(found.cap) : OTHER;
  }
  const cap = KIND_CAPS[found.kind];
  if (found.kind === "bookmarks") {
    const preview = found.text === null && source.bookmarks ? await source.bookmarks(cap) : await sendBookmarks(found.text ?? (await source.text(cap)));
    return preview === null ? tooBig(cap) : { state: "bookmarks", name: source.name, preview };
  }
  const text = found.text ?? (await source.text(cap));
  if (text === null) return tooBig(cap);
  return { state: "read", kind: found.kind, name: source.name, text };
}

type ReadAnswer = { outcome: "read" } & BookmarkPreview;

/** A bookmark file's text the page holds, handed to the program to read and keep. */
async function sendBookmarks(text: string | null): Promise<BookmarkPreview | null> {
  if (text === null) return null;
  return (await api.previewHtmlBookmarks(text)) as ReadAnswer;
}

/** Lets the program drop a bookmark file it read for a preview that is not imported. */
export function forgetReadBookmarks(): void {
  if (facts.insideProgram) void callCommand("forget_picked_import").catch(() => {});
}

export function takeDropped(file: File, accepts: ReadonlySet<FileKind>): Promise<Taken> {
  return takeFrom(fileSource(file), accepts);
}

/** The program's picker: the name, size and head first; the whole text once, when asked. */
export async function takePicked(accepts: ReadonlySet<FileKind>): Promise<Taken> {
  const picked = (await callCommand("pick_import_file")) as Picked;
  if (picked.outcome === "cancelled") return { state: "cancelled" };
  if (picked.outcome === "too_big") return tooBig(LARGEST_CAP);
  let read = false;
  const source: FileSource = {
    name: picked.name ?? "",
    size: picked.bytes ?? 0,
    head: async () => picked.head ?? "",
    text: async (cap) => {
      read = true;
      const answer = (await callCommand("read_picked_import", { cap })) as { outcome: string; text?: string };
      return answer.outcome === "read" ? (answer.text ?? "") : null;
    },
    bookmarks: async (cap) => {
      read = true;
      const answer = (await callCommand("preview_picked_bookmarks", { cap })) as ReadAnswer | { outcome: "too_big" };
      return answer.outcome === "read" ? answer : null;
    },
  };
  return takeFrom(source, accepts, () => (read ? Promise.resolve() : callCommand("forget_picked_import")));
}

/** A library export or backup taken by the import dialog waits here for the restore dialog. */
let forRestore: { name: string; text: string } | null = null;

export function handToRestore(file: { name: string; text: string }): void {
  forRestore = file;
}

export function takeForRestore(): { name: string; text: string } | null {
  const file = forRestore;
  forRestore = null;
  return file;
}
