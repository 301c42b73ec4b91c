// The settings page: groups that fold, each remembered open or folded. The connections group
// opens by itself while saving from the browser fails; that opening is not remembered.
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { safeStorage } from "../../i18n/locales";
import { useCatalogue } from "../../shell/catalogueContext";
import { writePref } from "../../shell/prefs";
import { BackupsGroup } from "./BackupsGroup";
import { ConnectionsGroup } from "./ConnectionsGroup";
import { FeedsGroup } from "./FeedsGroup";
import { GeneralGroup } from "./GeneralGroup";
import { GroupsContext, type Groups } from "./Group";
import { ReadingGroup } from "./ReadingGroup";
import { StorageGroup } from "./StorageGroup";
import { SupportGroup } from "./SupportGroup";

/** The open groups, stored as their names joined by commas. */
function readOpenGroups(): Set<string> {
  let text: string | null = null;
  try {
    text = safeStorage()?.getItem("tessalytack.settingsGroups") ?? null;
  } catch {
    // Unreadable storage: every group folded.
  }
  return new Set((text ?? "").split(",").filter((name) => name !== ""));
}

export function SettingsPage() {
  const { t } = useTranslation();
  const catalogue = useCatalogue();
  const [stored, setStored] = useState(readOpenGroups);
  // Folding the group that opened by itself keeps it folded for as long as the page is shown.
  const [foldedByHand, setFoldedByHand] = useState(false);
  const failing = catalogue.capture?.state === "failing";
  // Once open by itself it stays open when the connection mends (a retry), until folded by hand.
  const [openedByItself, setOpenedByItself] = useState(false);
  useEffect(() => {
    if (failing) setOpenedByItself(true);
  }, [failing]);
  const autoOpen = (failing || openedByItself) && !foldedByHand ? "connections" : null;
  const groups = useMemo<Groups>(
    () => ({
      isOpen: (name) => stored.has(name) || name === autoOpen,
      toggle: (name) => {
        const next = new Set(stored);
        if (stored.has(name) || name === autoOpen) {
          next.delete(name);
          if (name === autoOpen) setFoldedByHand(true);
        } else next.add(name);
        writePref("settingsGroups", [...next].join(","));
        setStored(next);
      },
    }),
    [stored, autoOpen],
  );
  return (
    <section className="flex-1 overflow-auto p-6" data-testid="settings-page">
      <h1 className="text-xl font-semibold">{t("nav.settings")}</h1>
      <GroupsContext.Provider value={groups}>
        <GeneralGroup />
        <ConnectionsGroup />
        <ReadingGroup />
        <FeedsGroup />
        <BackupsGroup />
        <StorageGroup />
        <SupportGroup />
      </GroupsContext.Provider>
    </section>
  );
}
