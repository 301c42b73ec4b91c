// Collection changes show at once: the page's list is replaced while the command runs, and the
// old list comes back, with the reason, when the program refuses.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import type { Collection } from "../../ipc/records";
import { errorText } from "../../i18n/errors";
import { useCatalogue } from "../../shell/catalogueContext";
import { useNotices } from "../../shell/notices";

export function useCollectionChanges() {
  const { t } = useTranslation();
  const catalogue = useCatalogue();
  const notices = useNotices();
  const [override, setOverride] = useState<Collection[] | null>(null);

  // A fresh list from the program replaces what the page showed meanwhile.
  useEffect(() => setOverride(null), [catalogue.collections]);

  /** Shows a change at once, sends it, and puts the old list back when it fails. */
  const change = (next: Collection[], send: () => Promise<unknown>, after?: () => void) => {
    setOverride(next);
    after?.();
    send().then(
      () => catalogue.refreshLibrary(),
      (error: unknown) => {
        setOverride(null);
        notices.say(errorText(t, error), true);
        catalogue.refreshLibrary();
      },
    );
  };
  return { collections: override ?? catalogue.collections, change };
}
