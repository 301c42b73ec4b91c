// Clean-up and sanitising of article HTML, shared by the reader and the feeds view's posts. The
// input is untrusted markup; it is parsed only into detached DOMParser documents and the output
// has passed DOMPurify with nothing able to run, load a frame or leave the page by itself.
import DOMPurify from "dompurify";
import { srcsetCandidates } from "./lazyImages";

const FORBID_TAGS = [
  "script", "noscript", "style", "link", "meta", "base", "template", "iframe", "frame", "frameset", "object", "embed",
  "applet", "portal", "form", "input", "button", "select", "option", "optgroup", "textarea", "datalist", "output",
  "fieldset", "label", "video", "audio", "source", "track", "canvas", "dialog", "slot", "svg", "math",
];
const FORBID_ATTR = ["style", "class", "srcdoc", "action", "formaction", "background", "poster", "target", "ping"];
const ALLOWED_URI = /^(?:(?:https?|mailto):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i;
const IMAGE_DATA = /^data:image\/(png|jpeg|gif|webp|avif)[;,]/i;
const LINK_SCHEMES = new Set(["http:", "https:", "mailto:"]);
const NOT_A_LEAD = /logo|favicon|default|placeholder/;

function resolved(value: string, base: string): URL | null {
  try {
    return new URL(value.trim(), base);
  } catch {
    return null;
  }
}

const webAddress = (value: string, base: string): string | null => {
  const url = resolved(value, base);
  return url && (url.protocol === "http:" || url.protocol === "https:") ? url.href : null;
};

/**
 * Sanitised article HTML from untrusted HTML at `base`: links resolved and made safe, pictures
 * resolved and lazy, `lead` (an image address) put first unless the body already shows it.
 */
export function sanitizeArticleHtml(html: string, base: string, lead: string | null = null): string {
  const doc = new DOMParser().parseFromString(html, "text/html");
  const body = doc.body;
  fixLinks(body, base);
  fixImages(body, base);
  if (lead && wantsLead(body, lead)) putLeadFirst(doc, body, lead);
  return purify(body.innerHTML);
}

function fixLinks(body: HTMLElement, base: string): void {
  for (const link of body.querySelectorAll("a")) {
    for (const name of ["target", "ping", "download", "referrerpolicy"]) link.removeAttribute(name);
    const href = link.getAttribute("href")?.trim();
    if (href === undefined) continue;
    if (href === "") {
      link.removeAttribute("href");
    } else if (href.startsWith("#")) {
      // The sanitiser gives every id and name this prefix, so in-page links keep finding them.
      if (href.length > 1) link.setAttribute("href", `#user-content-${href.slice(1)}`);
    } else {
      const url = resolved(href, base);
      if (url && LINK_SCHEMES.has(url.protocol)) {
        link.setAttribute("href", url.href);
        link.setAttribute("rel", "noopener noreferrer");
      } else {
        link.removeAttribute("href");
      }
    }
  }
}

function fixImages(body: HTMLElement, base: string): void {
  for (const picture of [...body.querySelectorAll("picture")]) {
    const img = picture.querySelector("img");
    if (img) picture.replaceWith(img);
    else picture.remove();
  }
  for (const img of [...body.querySelectorAll("img")]) {
    const srcset = (img.getAttribute("srcset") ?? "")
      .split(/,\s+(?=\S)/)
      .map((candidate) => {
        const [address, ...size] = candidate.trim().split(/\s+/);
        const url = address ? webAddress(address, base) : null;
        return url ? [url, ...size].join(" ") : null;
      })
      .filter((c): c is string => c !== null);
    const raw = img.getAttribute("src")?.trim() ?? "";
    let src = IMAGE_DATA.test(raw) ? raw : webAddress(raw, base);
    const lastCandidate = srcset[srcset.length - 1];
    if (!src && lastCandidate) src = srcsetCandidates(lastCandidate)[0] ?? null;
    const tiny = ["width", "height"].some((name) => ["0", "1"].includes(img.getAttribute(name)?.trim() ?? ""));
    if (!src || tiny) {
      const figure = img.closest("figure");
      if (figure && figure.querySelectorAll("img").length === 1 && !figureText(figure)) figure.remove();
      else img.remove();
      continue;
    }
    img.setAttribute("src", src);
    if (srcset.length > 0) img.setAttribute("srcset", srcset.join(", "));
    else img.removeAttribute("srcset");
    img.setAttribute("loading", "lazy");
    img.setAttribute("decoding", "async");
    img.setAttribute("referrerpolicy", "no-referrer");
  }
}

const figureText = (figure: Element) => (figure.textContent ?? "").trim();

/** A picture's file name as the lead-image rule compares it: no extension, no size suffix. */
export function imageFileName(address: string): string {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return "";
  }
  const proxied = url.searchParams.get("url") ?? url.searchParams.get("href");
  if (proxied) {
    try {
      url = new URL(proxied, url);
    } catch {
      /* keep the proxy's own path */
    }
  }
  let name = decodeURIComponent(url.pathname.slice(url.pathname.lastIndexOf("/") + 1)).toLowerCase();
  name = name.replace(/\.[a-z0-9]+$/, "");
  return name.replace(/(-\d+x\d+|@\dx|-scaled)$/, "");
}

function wantsLead(body: HTMLElement, lead: string): boolean {
  const name = imageFileName(lead);
  if (NOT_A_LEAD.test(name) || lead.includes("/share/")) return false;
  if (startsWithImage(body)) return false;
  return ![...body.querySelectorAll("img")].some((img) => imageFileName(img.getAttribute("src") ?? "") === name);
}

/** Whether a picture comes before any text. */
export function startsWithImage(body: HTMLElement): boolean {
  const walker = body.ownerDocument.createTreeWalker(body, 0x1 | 0x4);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeType === 3) {
      if (node.textContent?.trim()) return false;
    } else if ((node as Element).tagName === "IMG") {
      return true;
    }
  }
  return false;
}

function putLeadFirst(doc: Document, body: HTMLElement, lead: string): void {
  const figure = doc.createElement("figure");
  const img = doc.createElement("img");
  img.setAttribute("src", lead);
  img.setAttribute("alt", "");
  img.setAttribute("loading", "lazy");
  img.setAttribute("decoding", "async");
  img.setAttribute("referrerpolicy", "no-referrer");
  figure.append(img);
  body.prepend(figure);
}

function purify(html: string): string {
  const clean = DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS,
    FORBID_ATTR,
    ADD_ATTR: ["referrerpolicy", "loading", "decoding"],
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    SANITIZE_NAMED_PROPS: true,
    ALLOWED_URI_REGEXP: ALLOWED_URI,
  });
  // The sanitiser lets any data: address through on a picture; only raster images may stay.
  const doc = new DOMParser().parseFromString(clean, "text/html");
  let changed = false;
  for (const element of doc.body.querySelectorAll("*")) {
    for (const attribute of [...element.attributes]) {
      if (!/^\s*data:/i.test(attribute.value)) continue;
      if (element.tagName === "IMG" && attribute.name === "src" && IMAGE_DATA.test(attribute.value.trim())) continue;
      element.removeAttribute(attribute.name);
      changed = true;
    }
  }
  return changed ? doc.body.innerHTML : clean;
}
