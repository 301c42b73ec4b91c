// The checks a feedback message passes before it is sent, as the program makes them too.
export const MESSAGE_LIMIT = 5000;

export function codePoints(text: string): number {
  return Array.from(text).length;
}

/** Local part, "@", a domain whose last label has two characters or more; no white space. */
export function looksLikeEmail(address: string): boolean {
  if (codePoints(address) > 254 || /\s/u.test(address)) return false;
  const at = address.indexOf("@");
  if (at <= 0) return false;
  const domain = address.slice(at + 1);
  const dot = domain.lastIndexOf(".");
  return !domain.includes("@") && dot > 0 && codePoints(domain.slice(dot + 1)) >= 2;
}
