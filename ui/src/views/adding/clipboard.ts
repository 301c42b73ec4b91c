// The link on the clipboard, read only where the person has already allowed the page to read it:
// the add dialog never makes the web view ask for that permission.
import { linkFromTransfer } from "../../library/links";

export async function clipboardLink(): Promise<string | null> {
  try {
    const permission = await navigator.permissions.query({ name: "clipboard-read" as PermissionName });
    if (permission.state !== "granted") return null;
    return linkFromTransfer(null, await navigator.clipboard.readText());
  } catch {
    return null;
  }
}
