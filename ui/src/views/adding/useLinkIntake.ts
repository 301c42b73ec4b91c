// A link pasted anywhere on the library page, or dropped on its list, is saved at once to the
// current place; a link dragged over the list shows a veil that says where it will go. A file
// dropped on the list goes to the file import.
import { useEffect, useState, type DragEvent } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../i18n/errors";
import { linkFromTransfer } from "../../library/links";
import { useNavigation } from "../../shell/navigationContext";
import { useCatalogue } from "../../shell/catalogueContext";
import { useNotices } from "../../shell/notices";
import { surfaceAvailable } from "../../shell/surfaces";
import { fileRefusal, handOverFile } from "./droppedFile";
import { destinationOf, domainFacts, saveLink, savedNotice, type Place } from "./saveLink";

function carriesLink(types: readonly string[]): boolean {
  return !types.includes("Files") && (types.includes("text/uri-list") || types.includes("text/plain"));
}

export function useLinkIntake(blocked: boolean) {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const catalogue = useCatalogue();
  const notices = useNotices();
  const [veil, setVeil] = useState(false);
  const { filters } = navigation.nav;
  const here: Place = { destination: destinationOf(filters), collection: filters.collectionId };
  const placeName =
    here.destination === "reading"
      ? t("nav.reading")
      : (catalogue.collections.find((c) => c.id === here.collection)?.name ?? t("import.library"));
  const veilText = here.destination === "inbox" ? t("add.dropHintInbox") : t("add.dropHint", { place: placeName });

  const existing = (id: number) => notices.notify({ text: t("notice.linkExisting"), show: () => navigation.setEditing(id) });
  // The program keeps an address with a final "/" apart from the one without; the page holds them
  // the same, so it looks for a saved one first rather than saving the link a second time.
  const save = async (link: string, place: Place) => {
    try {
      const saved = (await domainFacts(link)).existing;
      if (saved) return existing(saved.id);
      const added = await saveLink(link, place);
      if (added.result.existing) existing(added.result.bookmark.id);
      else notices.notify(savedNotice(t, added, catalogue.collections, notices.notify));
    } catch (error) {
      notices.notify({ text: errorText(t, error), alert: true });
    }
  };

  const open = !blocked && navigation.nav.page === "library" && navigation.nav.surface === null && navigation.nav.editing === null;
  useEffect(() => {
    if (!open) return;
    const onPaste = (event: ClipboardEvent) => {
      const target = event.target as HTMLElement | null;
      if (target?.closest?.("input, textarea, select, [contenteditable=true]")) return;
      const link = linkFromTransfer(event.clipboardData?.getData("text/uri-list"), event.clipboardData?.getData("text/plain"));
      if (!link) return;
      event.preventDefault();
      void save(link, here);
    };
    window.addEventListener("paste", onPaste);
    return () => window.removeEventListener("paste", onPaste);
  });

  useEffect(() => {
    if (veil) notices.announce(`${t("add.dropTitle")}. ${veilText}`);
  }, [veil, veilText, notices, t]);

  const handlers = {
    onDragEnter: (e: DragEvent) => {
      if (open && carriesLink([...e.dataTransfer.types])) setVeil(true);
    },
    onDragOver: (e: DragEvent) => {
      if (open && e.dataTransfer.types.includes("Files") && surfaceAvailable("importFile")) {
        e.preventDefault();
        e.dataTransfer.dropEffect = "copy";
        return;
      }
      if (!open || !carriesLink([...e.dataTransfer.types])) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = "copy";
      setVeil(true);
    },
    onDragLeave: (e: DragEvent) => {
      if (!(e.currentTarget as HTMLElement).contains(e.relatedTarget as Node | null)) setVeil(false);
    },
    onDrop: (e: DragEvent) => {
      setVeil(false);
      if (!open) return;
      const files = e.dataTransfer.files;
      if (files.length > 0) {
        e.preventDefault();
        const file = files[0]!;
        const refusal = fileRefusal(file, surfaceAvailable("importFile"));
        if (refusal) return notices.say(t(refusal.key, "values" in refusal ? refusal.values : {}), true);
        handOverFile(file);
        if (files.length > 1) notices.say(t("add.dropImportOne", { name: file.name }));
        return navigation.setSurface("importFile");
      }
      const link = linkFromTransfer(e.dataTransfer.getData("text/uri-list"), e.dataTransfer.getData("text/plain"));
      if (!link) return;
      e.preventDefault();
      void save(link, e.shiftKey ? { destination: "inbox", collection: null } : here);
    },
  };
  return { veil, veilText, handlers };
}
