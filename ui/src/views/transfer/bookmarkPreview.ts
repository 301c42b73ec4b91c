// What the program read of a browser bookmark file for the import dialog's preview; the program
// keeps the file read and imports it with `import_previewed_bookmarks`.

export type SkipReason = "not_web" | "invalid" | "repeated";

export interface BookmarkPreview {
  links: number;
  /** Distinct folder paths. */
  folders: number;
  not_web: number;
  invalid: number;
  repeated: number;
  /** The first skipped entries, in the file's order. */
  skipped: { address: string; reason: SkipReason }[];
}
