// Addresses of pictures served by the program's image scheme, and the order in which to try them.

export type PictureKind = "bookmarkImage" | "bookmarkIcon" | "postThumb" | "feedIcon";

/** 32-bit FNV-1a over the UTF-8 bytes, as 8 lower-case hex digits. */
export function fnv1a(text: string): string {
  let hash = 2166136261;
  for (const byte of new TextEncoder().encode(text)) {
    hash ^= byte;
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash.toString(16).padStart(8, "0");
}

function validId(id: unknown): id is number | string {
  if (typeof id === "number") return Number.isInteger(id) && id > 0;
  return typeof id === "string" && id !== "";
}

export function picturePath(kind: PictureKind, id: number | string): string {
  switch (kind) {
    case "bookmarkImage":
      return `b/${id}/image`;
    case "bookmarkIcon":
      return `b/${id}/icon`;
    case "postThumb":
      return `p/${id}/thumb`;
    case "feedIcon":
      return `f/${id}/icon`;
  }
}

/** The scheme address for a picture path, versioned by its web address. */
export function tvimgUrl(path: string, webAddress: string): string {
  return `tvimg://localhost/${encodeURIComponent(path)}?v=${fnv1a(webAddress)}`;
}

const INLINE_PICTURE = /^data:image\/(png|jpeg|gif|webp|avif|svg\+xml)[;,]/i;

/** Post thumbnails and feed icons come from outside: only safe data pictures and https stay. */
export function cleanOutsideAddress(address: string | null | undefined): string | null {
  if (!address) return null;
  if (/^data:/i.test(address)) return INLINE_PICTURE.test(address) ? address : null;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (url.protocol === "http:") url.protocol = "https:";
  return url.protocol === "https:" ? url.href : null;
}

export interface PictureRequest {
  kind: PictureKind;
  id: number | string | null | undefined;
  webAddress: string | null | undefined;
  insideProgram: boolean;
  /** The screen prefers the web address while the browser is online. */
  webFirst?: boolean;
  online?: boolean;
  iconService?: boolean;
}

/** The addresses to try, in order; an empty list means the screen draws its placeholder. */
export function pictureCandidates(request: PictureRequest): string[] {
  const outside = request.kind === "postThumb" || request.kind === "feedIcon";
  const web = outside ? cleanOutsideAddress(request.webAddress) : request.webAddress || null;
  const useScheme =
    request.insideProgram && validId(request.id) && !!web && !/^data:/i.test(web);
  if (!useScheme) return web ? [web] : [];
  const scheme = tvimgUrl(picturePath(request.kind, request.id as number | string), web);
  if (request.kind === "bookmarkIcon" && request.iconService === false) return [scheme];
  if (request.webFirst && request.online) return [web, scheme];
  return [scheme, web];
}
