// What the library holds besides its bookmarks (counts, collections, tags, the browser
// connection), loaded by the shell and shared by every view.
import { createContext, useContext } from "react";
import type { CaptureStatus, Collection, Counts, TagCount } from "../ipc/records";

export interface Catalogue {
  counts: Counts;
  collections: Collection[];
  tags: TagCount[];
  capture: CaptureStatus | null;
  /** Shows a capture status the program answered (a repair), as its event would. */
  takeCapture(status: CaptureStatus): void;
  /** Fetch the counts, collections and tags again. */
  refreshLibrary(): void;
  /** Why the last catalog load failed, or null. */
  catalogError: unknown;
}

export const CatalogueContext = createContext<Catalogue | null>(null);

export function useCatalogue(): Catalogue {
  const catalogue = useContext(CatalogueContext);
  if (!catalogue) throw new Error("useCatalogue outside the shell");
  return catalogue;
}
