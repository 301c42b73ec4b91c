// The narrow sidebar's collections: the top level only, as icon buttons, reordered by dragging.
import { useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../ipc/client";
import { applyMove, movedAnnouncement, stripMove, type Move } from "../../library/moves";
import { buildTree } from "../../library/tree";
import { useNavigation } from "../../shell/navigationContext";
import { useNotices } from "../../shell/notices";
import { CollectionIcon } from "./icons";
import { useCollectionChanges } from "./useCollectionChanges";
import { useDragListeners } from "./useDragListeners";

const DRAG_START_PX = 4;

interface Drag {
  id: number;
  x: number;
  y: number;
  started: boolean;
  target: { id: number; after: boolean } | null;
  move: Move | null;
}

export function CollectionStrip() {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const { announce } = useNotices();
  const { collections, change } = useCollectionChanges();
  const tree = useMemo(() => buildTree(collections), [collections]);
  const [drag, setDrag] = useState<Drag | null>(null);
  const strip = useRef<HTMLDivElement>(null);
  const dragged = useRef(false);
  const dragState = useRef<Drag | null>(null);
  dragState.current = drag;
  const current = navigation.nav.page === "library" ? navigation.nav.filters.collectionId : null;

  const move = (m: Move) => {
    const next = applyMove(collections, m);
    change(
      next,
      () => api.moveCollection(m.id, m.parent, m.before),
      () => {
        const said = movedAnnouncement(next, m.id);
        if (said) announce(t(said.key, said.values));
      },
    );
  };

  const targetAt = (y: number): Drag["target"] => {
    for (const el of strip.current?.querySelectorAll<HTMLElement>("[data-strip-collection]") ?? []) {
      const box = el.getBoundingClientRect();
      if (y >= box.top && y <= box.bottom) return { id: Number(el.dataset.stripCollection), after: y > box.top + box.height / 2 };
    }
    return null;
  };

  useDragListeners(drag !== null, {
    move: (event) => {
      const d = dragState.current;
      if (!d) return;
      if (!d.started && Math.hypot(event.clientX - d.x, event.clientY - d.y) <= DRAG_START_PX) return;
      const target = targetAt(event.clientY);
      setDrag({ ...d, started: true, target, move: target ? stripMove(tree, d.id, target.id, target.after) : null });
    },
    up: () => {
      const d = dragState.current;
      setDrag(null);
      if (!d?.started) return;
      dragged.current = true;
      setTimeout(() => (dragged.current = false), 0);
      if (d.move) move(d.move);
    },
    cancel: () => setDrag(null),
  });

  const startDrag = (event: ReactPointerEvent, id: number) => {
    if (event.button !== 0 || event.pointerType === "touch") return;
    if (event.ctrlKey || event.metaKey || event.shiftKey || event.altKey || drag) return;
    setDrag({ id, x: event.clientX, y: event.clientY, started: false, target: null, move: null });
  };

  if (tree.roots.length === 0) return null;
  return (
    <div ref={strip} className="mt-3 flex flex-col gap-0.5 border-t border-line pt-2" role="group" aria-label={t("sidebar.collections")} data-testid="collection-strip">
      {tree.roots.map((node) => {
        const c = node.collection;
        const mark = drag?.started && drag.move && drag.target?.id === c.id ? (drag.target.after ? "after" : "before") : undefined;
        return (
          <button
            key={c.id}
            type="button"
            data-strip-collection={c.id}
            data-drop={mark}
            title={c.name}
            aria-label={c.name}
            aria-current={current === c.id ? "page" : undefined}
            onPointerDown={(e) => startDrag(e, c.id)}
            onClick={() => !dragged.current && navigation.navigate({ collectionId: c.id })}
            className={`flex justify-center rounded-lg py-1.5 select-none ${current === c.id ? "bg-hover" : "hover:bg-hover"} ${
              mark === "before" ? "shadow-[inset_0_2px_0_var(--zq-accent)]" : ""
            } ${mark === "after" ? "shadow-[inset_0_-2px_0_var(--zq-accent)]" : ""} ${drag?.started && drag.id === c.id ? "opacity-50" : ""}`}
          >
            <CollectionIcon collection={c} size={17} />
          </button>
        );
      })}
    </div>
  );
}
