// A picture of an article at full size: fitted to the window or at its own size, with its
// caption and a way to open where it came from.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ExternalLink, Maximize2, Minimize2, X } from "lucide-react";
import { api } from "../ipc/client";
import { keepTabInside } from "../widgets/focusTrap";

export interface Picture {
  src: string;
  alt: string;
  caption: string | null;
}

export function PictureViewer({ picture, onClose }: { picture: Picture; onClose(): void }) {
  const { t } = useTranslation();
  const [fit, setFit] = useState(true);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => box.current?.focus(), []);
  const button = "flex items-center gap-1.5 rounded-lg px-2.5 py-1.5 text-sm text-white hover:bg-white/15";
  return (
    <div
      ref={box}
      role="dialog"
      aria-modal="true"
      aria-label={t("viewer.label")}
      tabIndex={-1}
      data-testid="picture-viewer"
      className="fixed inset-0 z-[60] flex flex-col bg-black/85 outline-none"
      onKeyDown={(e) => {
        keepTabInside(e, box.current);
        e.stopPropagation();
        if (e.key === "Escape") onClose();
      }}
    >
      <div className="flex items-center gap-1 px-3 py-2">
        <button type="button" className={button} onClick={() => setFit((f) => !f)}>
          {fit ? <Maximize2 size={15} aria-hidden /> : <Minimize2 size={15} aria-hidden />}
          {t(fit ? "viewer.zoom" : "viewer.fit")}
        </button>
        {/^https?:/i.test(picture.src) && (
          <button type="button" className={button} onClick={() => void api.openUrl(picture.src).catch(() => {})}>
            <ExternalLink size={15} aria-hidden />
            {t("viewer.source")}
          </button>
        )}
        <span className="flex-1" />
        <button type="button" className={button} onClick={onClose} aria-label={t("common.close")}>
          <X size={16} aria-hidden />
        </button>
      </div>
      <div className={`flex min-h-0 flex-1 justify-center ${fit ? "items-center" : "overflow-auto"}`} onClick={(e) => e.target === e.currentTarget && onClose()}>
        <img src={picture.src} alt={picture.alt} className={fit ? "max-h-full max-w-full object-contain" : "max-w-none"} />
      </div>
      {picture.caption && <p className="px-6 py-3 text-center text-sm text-white/85">{picture.caption}</p>}
    </div>
  );
}
