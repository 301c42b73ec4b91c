// The inbox sorting view, registered once it is built; until then nothing offers to sort the inbox.
import type { ComponentType } from "react";

let sortingView: ComponentType | null = null;

export function registerSortingView(view: ComponentType): void {
  sortingView = view;
}

export function sortingAvailable(): boolean {
  return sortingView !== null;
}
