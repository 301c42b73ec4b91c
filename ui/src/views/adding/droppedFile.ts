// A file dropped on the add dialog waits here for the file import to pick it up.
import { LARGEST_CAP } from "../transfer/recognition";

/** The largest file any importer takes (a library backup or export); anything bigger is refused at once. */
export const LARGEST_IMPORT_BYTES = LARGEST_CAP;

let waiting: File | null = null;

export function handOverFile(file: File): void {
  waiting = file;
}

/** The dropped file, once: the importer that takes it owns it from then on. */
export function takeDroppedFile(): File | null {
  const file = waiting;
  waiting = null;
  return file;
}

export type FileRefusal = { key: "add.dropImportTooBig"; values: { size: number } } | { key: "add.dropImportOther" };

/** Why a dropped file cannot go to the import: too big for every importer, or no importer to take it. */
export function fileRefusal(file: { size: number }, importerPresent: boolean): FileRefusal | null {
  if (file.size > LARGEST_IMPORT_BYTES)
    return { key: "add.dropImportTooBig", values: { size: Math.round(LARGEST_IMPORT_BYTES / 1_048_576) } };
  return importerPresent ? null : { key: "add.dropImportOther" };
}
