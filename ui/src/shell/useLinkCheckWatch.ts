// Follows a running link check: the sidebar's counts catch up while it writes results and when
// it stops, and a check that ended on its own says how many links need a look.
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../ipc/client";
import type { Catalogue } from "./catalogueContext";
import type { Navigation } from "./navigationContext";
import type { Notices } from "./notices";
import { linkResultJustHanded } from "./previewRefresh";

export const WRITE_RELOAD_MS = 2000;

interface CheckState {
  state?: string;
  written?: boolean;
}

export function useLinkCheckWatch(navigation: Navigation, catalogue: Catalogue, notices: Notices): void {
  const { t } = useTranslation();
  const now = useRef({ navigation, catalogue, notices, t });
  now.current = { navigation, catalogue, notices, t };
  useEffect(() => {
    let running = false;
    let writeTimer: ReturnType<typeof setTimeout> | undefined;
    const off = api.onLinkCheck((payload: unknown) => {
      const check = (payload ?? {}) as CheckState;
      const { navigation: s, catalogue: c } = now.current;
      if (check.state === "running") {
        running = true;
        if (check.written && writeTimer === undefined)
          writeTimer = setTimeout(() => {
            writeTimer = undefined;
            now.current.catalogue.refreshLibrary();
          }, WRITE_RELOAD_MS);
        return;
      }
      if (!running) return;
      running = false;
      clearTimeout(writeTimer);
      writeTimer = undefined;
      c.refreshLibrary();
      if (check.state !== "idle" || s.nav.page === "links" || linkResultJustHanded()) return;
      api.getCounts().then(
        (counts) => {
          const links = counts?.links ?? 0;
          if (links <= 0 || linkResultJustHanded()) return;
          const { notices: n, t: tr } = now.current;
          n.notify({ text: tr("links.finished", { count: links }), long: true, show: () => now.current.navigation.openLinks() });
        },
        () => {},
      );
    });
    return () => {
      off();
      clearTimeout(writeTimer);
    };
  }, []);
}
