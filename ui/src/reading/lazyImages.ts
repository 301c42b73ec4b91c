// Pages that load their pictures by script leave placeholders in the HTML the program fetched;
// before extraction the real addresses are moved to where a reader (which runs no script) finds them.

const LAZY_SOURCES = [
  "data-src", "data-lazy-src", "data-original", "data-original-src", "data-lazy", "data-hi-res-src",
  "data-full-url", "data-actualsrc", "data-echo", "data-orig-file", "data-url",
];
const LAZY_SRCSETS = ["data-srcset", "data-lazy-srcset", "data-original-srcset"];
const LAZY_ATTRIBUTES = [...LAZY_SOURCES, ...LAZY_SRCSETS];
const PLACEHOLDER_NAME = /(placeholder|blank|spacer|transparent|lazy|loading|pixel)[^/]*$/i;
const LOOKS_LIKE_IMAGE = /^(https?:|\/|\.{0,2}\/|[\w-])[^\s"'<>]*$/i;
const PICTOGRAPH = /\p{Extended_Pictographic}/u;

export function isPlaceholder(img: Element): boolean {
  const src = img.getAttribute("src")?.trim() ?? "";
  if (!src) return true;
  if (/^(data|about):/i.test(src)) return true;
  const path = src.split(/[?#]/)[0] ?? "";
  return PLACEHOLDER_NAME.test(path.slice(path.lastIndexOf("/") + 1));
}

const looksLikeImage = (value: string | null): value is string =>
  !!value && LOOKS_LIKE_IMAGE.test(value.trim()) && !/^(data|about|javascript):/i.test(value.trim());

/** Candidates of a srcset, in order. */
export function srcsetCandidates(srcset: string): string[] {
  return srcset
    .split(/,\s+(?=\S)|,(?=[a-z]+:|\/)/i)
    .map((candidate) => candidate.trim().split(/\s+/)[0] ?? "")
    .filter((address) => address !== "");
}

export function makeLazyImagesReal(doc: Document): void {
  for (const noscript of [...doc.querySelectorAll("noscript")]) takeNoscriptImage(doc, noscript);
  for (const picture of [...doc.querySelectorAll("picture")]) takePictureSource(picture);
  for (const img of [...doc.querySelectorAll("img")]) {
    const placeholder = isPlaceholder(img);
    const source = LAZY_SOURCES.map((name) => img.getAttribute(name)).find(looksLikeImage);
    if (source) img.setAttribute("src", source.trim());
    const srcset = LAZY_SRCSETS.map((name) => img.getAttribute(name)).find((v) => !!v?.trim());
    if (srcset) img.setAttribute("srcset", srcset.trim());
    else if (placeholder && !source) img.removeAttribute("srcset");
    replaceEmoji(doc, img);
  }
}

// The real image is often only inside the noscript that follows its placeholder.
function takeNoscriptImage(doc: Document, noscript: Element): void {
  let previous = noscript.previousElementSibling;
  if (previous && previous.tagName !== "IMG") previous = previous.querySelector("img:last-of-type");
  if (!previous || previous.tagName !== "IMG" || !isPlaceholder(previous)) return;
  if (LAZY_ATTRIBUTES.some((name) => previous.hasAttribute(name))) return;
  const inner = new DOMParser().parseFromString(noscript.textContent || noscript.innerHTML, "text/html");
  const real = inner.querySelector("img");
  if (!real || isPlaceholder(real)) return;
  previous.replaceWith(doc.importNode(real, true));
}

function takePictureSource(picture: Element): void {
  const img = picture.querySelector("img");
  if (!img || !isPlaceholder(img) || LAZY_ATTRIBUTES.some((name) => img.hasAttribute(name))) return;
  const sources = [...picture.querySelectorAll("source")];
  const chosen = sources.find((s) => !s.hasAttribute("media")) ?? sources[sources.length - 1];
  const srcset = chosen?.getAttribute("srcset") ?? chosen?.getAttribute("data-srcset");
  if (!srcset) return;
  img.setAttribute("srcset", srcset);
  const candidates = srcsetCandidates(srcset);
  const last = candidates[candidates.length - 1];
  if (last) img.setAttribute("src", last);
}

// Emoji drawn as pictures read better as the characters they stand for.
function replaceEmoji(doc: Document, img: Element): void {
  const named = `${img.getAttribute("class") ?? ""} ${img.getAttribute("src") ?? ""}`.toLowerCase();
  const alt = img.getAttribute("alt") ?? "";
  if (!/emoji|smiley/.test(named) || [...alt].length > 8 || !PICTOGRAPH.test(alt)) return;
  img.replaceWith(doc.createTextNode(alt));
}
