// Messages about the library file once it is open: found damaged, or a file moved aside.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, desktopApi } from "../ipc/client";
import { facts } from "../ipc/facts";
import type { LibraryStatus } from "../ipc/records";
import { serves } from "../ipc/serving";
import { HelpLink } from "./HelpLink";
import { useNavigation } from "./navigationContext";
import { surfaceAvailable } from "./surfaces";

export function LibraryMessages({ status }: { status: LibraryStatus }) {
  const { t, i18n } = useTranslation();
  const navigation = useNavigation();
  const [newest, setNewest] = useState<string | null>(null);
  const [movedSeen, setMovedSeen] = useState(false);
  const damaged = status.state === "ready" && status.damaged;
  const moved = status.state === "ready" ? status.moved_aside : null;

  useEffect(() => {
    if (!damaged || !serves("list_backups")) return;
    api.listBackups().then(
      (copies) => setNewest(copies.find((copy) => copy.bookmarks !== null)?.created_at ?? null),
      () => setNewest(null),
    );
  }, [damaged]);

  return (
    <>
      {damaged && (
        <div role="alert" data-testid="damaged-banner" className="m-3 rounded-xl bg-danger-soft p-3 text-sm text-on-danger-soft">
          <p>
            {newest
              ? t("library.damagedLatest", {
                  when: new Date(newest).toLocaleString(i18n.language, { dateStyle: "medium", timeStyle: "short" }),
                })
              : t("library.damaged")}
          </p>
          <div className="mt-2 flex gap-3">
            {surfaceAvailable("backup") && serves("list_backups", "restore_backup") && (
              <button type="button" className="font-semibold underline" onClick={() => navigation.setSurface("backup")}>
                {t("library.restore")}
              </button>
            )}
            {facts.capabilities.file_manager && (
              <button
                type="button"
                className="font-semibold underline"
                onClick={() => desktopApi?.revealLibraryPlace("backups").catch(() => {})}
              >
                {t("library.openBackups")}
              </button>
            )}
            <HelpLink topic="libraryMessages" />
          </div>
        </div>
      )}
      {moved && !movedSeen && (
        <div role="status" data-testid="moved-aside" className="m-3 flex items-center gap-3 rounded-xl bg-amber-soft p-3 text-sm text-on-amber-soft">
          <span className="flex-1">{t("library.movedAside", { path: moved })}</span>
          <button type="button" className="font-semibold" onClick={() => setMovedSeen(true)}>
            {t("common.ok")}
          </button>
        </div>
      )}
    </>
  );
}
