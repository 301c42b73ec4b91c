// A card's menu: what can be done with one bookmark, and the collections it can move to.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { remembered } from "../../i18n/remembered";
import type { Bookmark } from "../../ipc/records";
import { serves } from "../../ipc/serving";
import { foldForMatch } from "../../library/tags";
import { useCatalogue } from "../../shell/catalogueContext";
import { useNavigation } from "../../shell/navigationContext";
import { openLinksIn } from "../../shell/prefs";
import { PopupMenu, type MenuEntry } from "../../widgets/Menu";
import type { CardActions } from "./useCardActions";

export type CardMenuPlace = { id: number; left: number; top: number; moving: boolean };

interface CardMenuProps {
  place: CardMenuPlace;
  bookmark: Bookmark;
  actions: CardActions;
  /** The menu turns into the list of collections. */
  onMoving: () => void;
  onPurge: (b: Bookmark) => void;
  /** Given when the shared-list composer is served. */
  onAddToBundle?: (b: Bookmark) => void;
  onClose: (restore: boolean) => void;
}

export function CardMenu({ place, bookmark: b, actions, onMoving, onPurge, onAddToBundle, onClose }: CardMenuProps) {
  const t = remembered(useTranslation().t);
  const navigation = useNavigation();
  const catalogue = useCatalogue();
  const [moveFind, setMoveFind] = useState("");

  const menuEntries = (): MenuEntry[] => {
    if (b.deleted_at !== null)
      return [
        { label: t("trash.restore"), run: () => actions.restore(b) },
        { label: t("card.openInBrowser"), run: () => actions.open(b) },
        { label: t("card.copyLink"), key: "Ctrl+C", run: () => actions.copy(b) },
        { label: t("trash.deleteForever"), key: "Del", danger: true, run: () => onPurge(b) },
      ];
    const inReading = b.reading_at !== null || b.read_at !== null;
    return [
      // Enter opens the browser only when links open there.
      { label: t("card.openInBrowser"), ...(openLinksIn() === "browser" || !serves("fetch_reader_page") ? { key: "Enter" } : {}), run: () => actions.open(b) },
      { label: t("card.copyLink"), key: "Ctrl+C", run: () => actions.copy(b) },
      { label: t("card.edit"), key: "E", run: () => navigation.setEditing(b.id) },
      { label: t(b.is_favorite ? "card.unfavorite" : "card.favorite"), key: "F", run: () => actions.favorite(b) },
      { label: t(b.reading_at !== null ? "card.fromReading" : "card.toReading"), key: "R", run: () => actions.reading(b) },
      ...(inReading ? [{ label: t(b.read_at !== null ? "card.markUnread" : "card.markRead"), run: () => actions.read(b) }] : []),
      ...(serves("fetch_reader_page", "save_offline_copy", "remove_offline_copy")
        ? [
            {
              label: t(b.offline_at ? "card.removeOffline" : "card.saveOffline"),
              key: "O",
              run: () => (b.offline_at ? actions.removeOffline(b) : actions.saveOffline(b)),
            },
          ]
        : []),
      { label: t("card.moveTo"), keep: true, run: onMoving },
      { label: t("card.addTag"), run: () => navigation.setEditing(b.id) },
      ...(onAddToBundle ? [{ label: t("bundle.addToBundle"), run: () => onAddToBundle(b) }] : []),
      ...(serves("refresh_preview") ? [{ label: t("card.refresh"), run: () => actions.refresh(b) }] : []),
      { label: t("card.delete"), key: "Del", danger: true, run: () => actions.trash(b) },
    ];
  };
  const moveEntries = (): MenuEntry[] => [
    { label: t("card.noCollection"), current: b.collection_id === null, run: () => actions.move(b, null) },
    ...catalogue.collections
      .filter((c) => foldForMatch(c.name).includes(foldForMatch(moveFind.trim())))
      .map((c) => ({
        label: c.name,
        current: b.collection_id === c.id,
        run: () => actions.move(b, c.id),
      })),
  ];

  return (
    <PopupMenu
      menu={place}
      testId="card-menu"
      entries={place.moving ? moveEntries() : menuEntries()}
      search={place.moving ? { label: t("card.findCollection"), value: moveFind, onChange: setMoveFind } : undefined}
      onClose={onClose}
    />
  );
}
