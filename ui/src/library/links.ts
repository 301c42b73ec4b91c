// Turning what a person types, pastes or drops into a web address the library can keep.

const HOST_FIRST = /^(?:localhost|[^\s/?#:@.]+(?:\.[^\s/?#:@.]+)+)(?::\d+)?(?:[/?#]|$)/i;
const SCHEME = /^[a-z][a-z0-9+.-]*:/i;
const HOST_WITH_PORT = /^[^\s/?#:@]+:\d+(?:[/?#]|$)/;

function parsed(text: string): URL | null {
  try {
    const url = new URL(text);
    return (url.protocol === "http:" || url.protocol === "https:") && url.hostname !== "" ? url : null;
  } catch {
    return null;
  }
}

/** The address a typed text names, or null when it is no http or https link. */
export function textToLink(text: string): string | null {
  let value = text.trim();
  if (value === "" || /\s/.test(value)) return null;
  const schemeless = !SCHEME.test(value) || HOST_WITH_PORT.test(value);
  if (schemeless && HOST_FIRST.test(value)) value = `https://${value}`;
  return parsed(value)?.href ?? null;
}

function comparable(link: string): string | null {
  const url = parsed(link);
  return url ? url.href.replace(/\/$/, "") : null;
}

/** Whether two addresses are one bookmark: equal once parsed, whatever their final "/". */
export function sameLink(a: string, b: string): boolean {
  const left = comparable(a);
  return left !== null && left === comparable(b);
}

/** The link carried by a paste or a drop: the first entry of a URI list, else one line of plain text. */
export function linkFromTransfer(uriList: string | null | undefined, plain: string | null | undefined): string | null {
  if (uriList) {
    const first = uriList
      .split(/\r?\n/)
      .map((line) => line.trim())
      .find((line) => line !== "" && !line.startsWith("#"));
    if (first) return textToLink(first);
  }
  if (!plain) return null;
  const text = plain.trim();
  return /[\r\n]/.test(text) ? null : textToLink(text);
}

/** The address as the editor shows it: host without "www.", then path and query without a final "/". */
export function shownAddress(link: string): string {
  const url = parsed(link);
  if (!url) return link;
  return `${url.host.replace(/^www\./, "")}${url.pathname}${url.search}`.replace(/\/$/, "");
}
