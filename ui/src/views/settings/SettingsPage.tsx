// The settings page: groups that fold, each remembered open or folded; more groups come as their
// parts of the program are built. The tag names the program tidied follow the groups.
import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ChevronRight } from "lucide-react";
import { safeStorage } from "../../i18n/locales";
import { writePref } from "../../shell/prefs";
import { CleanedTags } from "./CleanedTags";
import { GeneralGroup } from "./GeneralGroup";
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

function Group({ name, title, open, onToggle, children }: { name: string; title: string; open: boolean; onToggle(): void; children: ReactNode }) {
  return (
    <section className="mt-4 rounded-xl border border-line bg-card" data-testid={`settings-group-${name}`}>
      <button type="button" aria-expanded={open} onClick={onToggle} className="flex w-full items-center gap-2 px-4 py-3 text-left text-md font-semibold">
        <ChevronRight size={16} aria-hidden className={`transition-transform ${open ? "rotate-90" : ""}`} />
        {title}
      </button>
      {open && <div className="px-4 pb-2">{children}</div>}
    </section>
  );
}

export function SettingsPage() {
  const { t } = useTranslation();
  const [open, setOpen] = useState(readOpenGroups);
  const toggle = (name: string) =>
    setOpen((was) => {
      const next = new Set(was);
      if (next.has(name)) next.delete(name);
      else next.add(name);
      writePref("settingsGroups", [...next].join(","));
      return next;
    });
  return (
    <section className="flex-1 overflow-auto p-6" data-testid="settings-page">
      <h1 className="text-xl font-semibold">{t("nav.settings")}</h1>
      <Group name="general" title={t("settings.general")} open={open.has("general")} onToggle={() => toggle("general")}>
        <GeneralGroup />
      </Group>
      <Group name="support" title={t("settings.support")} open={open.has("support")} onToggle={() => toggle("support")}>
        <SupportGroup />
      </Group>
      <CleanedTags />
    </section>
  );
}

