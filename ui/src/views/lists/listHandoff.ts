// What the list-file dialog opens: a list file's path or a link to a list handed to the program
// from outside, or a list's text that the import dialog already read.
import type { OpenRequest } from "../../ipc/records";

export type ListSource = { kind: "path"; path: string } | { kind: "url"; url: string } | { kind: "text"; text: string; name: string };

let waiting: ListSource | null = null;

export function handToListDialog(source: ListSource): void {
  waiting = source;
}

export function sourceOfRequest(request: OpenRequest): ListSource {
  return request.kind === "tvin-url" ? { kind: "url", url: request.url } : { kind: "path", path: request.path };
}

export function takeListSource(): ListSource | null {
  const source = waiting;
  waiting = null;
  return source;
}
