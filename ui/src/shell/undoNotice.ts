// The notice after an undo, by its outcome and the kind of action it undid.
import type { TFunction } from "i18next";
import type { UndoOutcome } from "../ipc/records";

export function undoNotice(t: TFunction, outcome: UndoOutcome): string {
  // A failed undo names its bookmark; an undone one carries the bookmarks themselves.
  const title = outcome.title ?? outcome.bookmarks?.[0]?.title ?? "";
  const many = (outcome.bookmarks?.length ?? 0) > 1;
  switch (outcome.outcome) {
    case "nothing":
      return t("undo.nothing");
    case "gone":
      return t("undo.gone", { title });
    case "conflict":
      return t("undo.conflict", { title });
    case "no_collection":
      return t("undo.no_collection", { title });
    case "undone": {
      const count = outcome.bookmarks?.length ?? 1;
      if (outcome.action === "trash") return many ? t("undo.undoneTrashMany", { count }) : t("undo.undoneTrash", { title });
      if (outcome.action === "restore")
        return many ? t("undo.undoneRestoreMany", { count }) : t("undo.undoneRestore", { title });
      if (outcome.action === "finish") return t("undo.undoneFinished", { title });
      return many ? t("undo.undoneMany", { count }) : t("undo.undone", { title });
    }
  }
}
