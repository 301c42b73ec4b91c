// The inbox sorting view, registered once it is built; until then nothing offers to sort the inbox.
import type { ComponentType } from "react";

let registered: ComponentType | null = null;

export function registerSortingView(view: ComponentType): void {
  registered = view;
}

export function sortingAvailable(): boolean {
  return registered !== null;
}

export function sortingView(): ComponentType | null {
  return registered;
}
