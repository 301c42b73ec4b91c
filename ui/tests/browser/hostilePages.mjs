// Pages that try to run a script once their markup reaches the reader. Each would set
// window.__pwned to its name; the text around them passes the reader's quality gate.
const text = (n) =>
  Array.from({ length: n }, (_, i) => ["this", "bookmark", "page", "has", "enough", "words", "to", "read", "here"][i % 9]).join(" ");

const VECTORS = {
  "image error": `<img src="/missing.png" onerror="window.__pwned='image error'">`,
  "svg load": `<svg onload="window.__pwned='svg load'"><script>window.__pwned='svg script'</script></svg>`,
  "inline script": `<script>window.__pwned='inline script'</script>`,
  "frame source": `<iframe srcdoc="<script>parent.__pwned='frame source'</script>"></iframe>`,
  "script link": `<p><a href="javascript:window.__pwned='script link'">open</a> <a href=" jav&#x09;ascript:window.__pwned='split link'">more</a></p>`,
  "math nesting": `<math><mtext><table><mglyph><style><img src="/x.png" onerror="window.__pwned='math nesting'"></style></mglyph></table></mtext></math>`,
  "noscript title": `<noscript><p title="</noscript><img src=/x.png onerror=window.__pwned='noscript title'>"></p></noscript>`,
  "form action": `<form><button formaction="javascript:window.__pwned='form action'">go</button></form>`,
  "object data": `<object data="javascript:window.__pwned='object data'"></object><embed src="javascript:window.__pwned='embed'">`,
  "details toggle": `<details open ontoggle="window.__pwned='details toggle'"><summary>more</summary>${text(4)}</details>`,
  "data page link": `<p><a href="data:text/html,<script>parent.__pwned='data page link'</script>">data</a></p>`,
  "template": `<template><script>window.__pwned='template'</script></template>`,
  "style url": `<div style="background:url(javascript:window.__pwned='style url')">${text(3)}</div>`,
  "lazy source": `<img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" data-src="javascript:window.__pwned='lazy source'" onload="window.__pwned='lazy load'">`,
};

/** The markup alone, for places that show a fragment rather than a page (a feed's post). */
export const HOSTILE_MARKUP = Object.values(VECTORS).join("");

export const HOSTILE_PAGES = Object.entries(VECTORS).map(([name, vector]) => ({
  name,
  html: `<!doctype html><html lang="en"><head><title>Bookmark</title>
    <meta http-equiv="refresh" content="0;url=javascript:window.__pwned='refresh'"><base href="javascript:/">
    </head><body onload="window.__pwned='body load'"><article><h1>Bookmark</h1><p>${text(60)}</p>${vector}<p>${text(40)}</p></article></body></html>`,
}));
