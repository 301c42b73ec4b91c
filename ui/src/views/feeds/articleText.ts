// A post's article as plain paragraphs: the feed's HTML is read by the parser (which runs
// nothing) and only its text reaches the document.
const BLOCKS = "p, h1, h2, h3, h4, h5, h6, li, blockquote, pre, figcaption, dt, dd";

export interface ArticleText {
  blocks: { heading: boolean; text: string }[];
  words: number;
  /** The article begins with a picture of its own. */
  startsWithPicture: boolean;
  firstText: string;
}

export function articleText(html: string): ArticleText {
  const body = new DOMParser().parseFromString(html, "text/html").body;
  const blocks: ArticleText["blocks"] = [];
  for (const element of body.querySelectorAll(BLOCKS)) {
    // A block inside another block is read with it.
    if (element.parentElement?.closest(BLOCKS)) continue;
    const text = (element.textContent ?? "").replace(/\s+/g, " ").trim();
    if (text !== "") blocks.push({ heading: /^H\d$/.test(element.tagName), text });
  }
  if (blocks.length === 0) {
    for (const part of (body.textContent ?? "").split(/\n\s*\n/)) {
      const text = part.replace(/\s+/g, " ").trim();
      if (text !== "") blocks.push({ heading: false, text });
    }
  }
  const words = blocks.reduce((n, block) => n + block.text.split(" ").filter(Boolean).length, 0);
  let first: Element | null = body.firstElementChild;
  while (first && first.children.length === 1 && (first.textContent ?? "").trim() === "" && first.tagName !== "IMG")
    first = first.firstElementChild;
  const startsWithPicture = !!first && (first.tagName === "IMG" || first.tagName === "PICTURE" || (first.tagName === "FIGURE" && !!first.querySelector("img")));
  return { blocks, words, startsWithPicture, firstText: blocks[0]?.text ?? "" };
}
