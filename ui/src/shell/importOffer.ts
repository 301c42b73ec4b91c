// The offer to bring in the browser's bookmarks, made once after the starter library was created
// on a first run: kept in the preference `importBanner` until an import or the person ends it.
import { ITEM_PLACE, registerItemSource, type ItemContext, type NotificationItem } from "./notificationItems";
import { readPref, writePref } from "./prefs";
import { surfaceAvailable } from "./surfaces";

const STATES = ["show", "done"] as const;
let tell: () => void = () => {};

const offered = () => readPref("importBanner", STATES, "done") === "show";

export function offerImport(): void {
  writePref("importBanner", "show");
  tell();
}

export function endImportOffer(): void {
  writePref("importBanner", "done");
  tell();
}

export function importOfferItem({ t, navigation }: ItemContext): NotificationItem[] {
  if (!offered() || !surfaceAvailable("import")) return [];
  return [
    {
      key: "importOffer",
      kind: "offer",
      title: t("importOffer.label"),
      text: t("importOffer.text"),
      action: { label: t("importOffer.action"), run: () => navigation.setSurface("import") },
      dismiss: { label: t("importOffer.hide"), run: endImportOffer },
    },
  ];
}

registerItemSource(ITEM_PLACE.importOffer, importOfferItem, (changed) => {
  tell = changed;
});
