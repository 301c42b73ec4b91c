// The sidebar's collection tree: folding, keyboard, the row menu, renaming, restyling, moving by
// menu, by Alt+arrows and by dragging, and deleting. Rename, move and restyle show at once and
// come back when the program refuses them.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent as ReactPointerEvent, type Ref } from "react";
import { flushSync } from "react-dom";
import { useTranslation } from "react-i18next";
import { ChevronDown, ChevronRight, MoreHorizontal } from "lucide-react";
import { api } from "../../ipc/client";
import { applyMove, dropHint, dropMove, keyboardMove, movedAnnouncement, moveTargets, zoneAt, type Arrow, type DropZone, type Move } from "../../library/moves";
import { buildTree, canHaveChildren, canMoveTo, flatten } from "../../library/tree";
import { useNavigation } from "../../shell/navigationContext";
import { useCatalogue } from "../../shell/catalogueContext";
import { useNotices } from "../../shell/notices";
import { readJsonPref, writePref } from "../../shell/prefs";
import { DeleteCollectionDialog, newCollectionPlace } from "./CollectionDialogs";
import { CollectionIcon } from "./icons";
import { StylePicker } from "./StylePicker";
import { useCollectionChanges } from "./useCollectionChanges";
import { useDragListeners } from "./useDragListeners";
import { useTreeWindow } from "./useTreeWindow";
import { PopupMenu as RowMenu, type MenuPlace } from "../../widgets/Menu";

const FOLDED_PREF = "sidebar.collections.folded";
const DRAG_START_PX = 4;
const UNFOLD_REST_MS = 600;
const DROP_MARGIN_PX = 24;
const ARROWS: Record<string, Arrow> = { ArrowUp: "up", ArrowDown: "down", ArrowLeft: "left", ArrowRight: "right" };

const isIdList = (value: unknown): value is number[] => Array.isArray(value) && value.every((v) => Number.isInteger(v));

/**
 * The row menu button's mark, drawn only while the button can be seen: under the pointer or with
 * the focus (it is transparent otherwise). A tree of a few hundred collections kept as many
 * unseen drawings, and SVG shapes are among the page's heaviest nodes. The stand-in takes the
 * mark's place, so the row does not move when it is drawn.
 */
function MenuMark() {
  const [drawn, setDrawn] = useState(false);
  const mark = useRef<Element | null>(null);
  useEffect(() => {
    const button = mark.current?.closest("button");
    const row = button?.closest('[role="treeitem"]');
    if (!button || !row) return;
    // At once, so that the mark is in the same frame as the button's showing.
    const draw = () => flushSync(() => setDrawn(true));
    const hide = () => {
      if (!row.matches(":hover") && document.activeElement !== button) setDrawn(false);
    };
    row.addEventListener("pointerenter", draw);
    row.addEventListener("pointerleave", hide);
    button.addEventListener("focus", draw);
    button.addEventListener("blur", hide);
    if (row.matches(":hover") || document.activeElement === button) setDrawn(true);
    return () => {
      row.removeEventListener("pointerenter", draw);
      row.removeEventListener("pointerleave", hide);
      button.removeEventListener("focus", draw);
      button.removeEventListener("blur", hide);
    };
  }, []);
  if (drawn) return <MoreHorizontal ref={mark as Ref<SVGSVGElement>} size={14} aria-hidden />;
  return <span ref={mark as Ref<HTMLSpanElement>} aria-hidden className="inline-block h-3.5 w-3.5" />;
}

interface Drag {
  id: number;
  x: number;
  y: number;
  started: boolean;
  target: { id: number; zone: DropZone } | null;
  move: Move | null;
}

type Menu = MenuPlace & { id: number; moving: boolean };

export function CollectionTree() {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const catalogue = useCatalogue();
  const { announce } = useNotices();
  const { collections, change } = useCollectionChanges();
  const tree = useMemo(() => buildTree(collections), [collections]);
  const [folded, setFolded] = useState<ReadonlySet<number>>(() => new Set(readJsonPref(FOLDED_PREF, isIdList, [])));
  const rows = useMemo(() => flatten(tree, folded), [tree, folded]);
  const [focusId, setFocusId] = useState<number | null>(null);
  const [renaming, setRenaming] = useState<number | null>(null);
  const [menu, setMenu] = useState<Menu | null>(null);
  const [styling, setStyling] = useState<{ id: number; anchor: DOMRect } | null>(null);
  const [deleting, setDeleting] = useState<number | null>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const dragged = useRef(false);
  const renameOpen = useRef<number | null>(null);
  const restTimer = useRef<{ id: number; timer: ReturnType<typeof setTimeout> } | null>(null);
  // A row asked to take the focus before it was drawn takes it once it is.
  const focusWanted = useRef<number | null>(null);
  // Each row's place among its siblings, so that a reader hears the whole tree from the rows drawn.
  const places = useMemo(() => {
    const found = new Map<number, { position: number; size: number }>();
    const walk = (nodes: typeof tree.roots) =>
      nodes.forEach((node, i) => {
        found.set(node.collection.id, { position: i + 1, size: nodes.length });
        walk(node.children);
      });
    walk(tree.roots);
    return found;
  }, [tree]);

  const storeFolds = useCallback(
    (next: Set<number>) => {
      const known = new Set(catalogue.collections.map((c) => c.id));
      writePref(FOLDED_PREF, JSON.stringify([...next].filter((id) => known.has(id))));
      setFolded(next);
    },
    [catalogue.collections],
  );
  const setFold = (id: number, fold: boolean) => {
    if (folded.has(id) === fold) return;
    const next = new Set(folded);
    if (fold) next.add(id);
    else next.delete(id);
    storeFolds(next);
  };

  const current = navigation.nav.page === "library" ? navigation.nav.filters.collectionId : null;
  const focusable = rows.some((r) => r.collection.id === current)
    ? current
    : rows.some((r) => r.collection.id === focusId)
      ? focusId
      : (rows[0]?.collection.id ?? null);
  const rowElement = (id: number) => list.current?.querySelector<HTMLElement>(`[data-collection-row="${id}"]`) ?? null;
  const takeWantedFocus = () => {
    const id = focusWanted.current;
    const element = id === null ? null : rowElement(id);
    if (!element) return;
    focusWanted.current = null;
    // Focusing brings the row into the sidebar's view, and the rows around it are drawn.
    element.focus();
  };
  const focusRow = (id: number) => {
    setFocusId(id);
    focusWanted.current = id;
    queueMicrotask(takeWantedFocus);
  };
  useLayoutEffect(takeWantedFocus);

  const indexOf = (id: number | null | undefined) => (id == null ? -1 : rows.findIndex((r) => r.collection.id === id));
  const { virtualizer, margin } = useTreeWindow({
    list,
    count: rows.length,
    keyOf: (index) => rows[index]?.collection.id ?? index,
    kept: [focusable, focusId, focusWanted.current, renaming, menu?.id, styling?.id, drag?.id].map(indexOf),
  });

  const move = (m: Move, keepFocus: boolean) => {
    const next = applyMove(collections, m);
    change(
      next,
      () => api.moveCollection(m.id, m.parent, m.before),
      () => {
        if (m.parent !== null && folded.has(m.parent)) setFold(m.parent, false);
        const said = movedAnnouncement(next, m.id);
        if (said) announce(t(said.key, said.values));
        if (keepFocus) focusRow(m.id);
      },
    );
  };

  const startRename = (id: number) => {
    renameOpen.current = id;
    setRenaming(id);
  };
  const stopRename = (id: number) => {
    renameOpen.current = null;
    setRenaming(null);
    focusRow(id);
  };
  const rename = (id: number, name: string) => {
    if (renameOpen.current !== id) return;
    renameOpen.current = null;
    setRenaming(null);
    focusRow(id);
    const trimmed = name.trim();
    const was = collections.find((c) => c.id === id);
    if (!was || trimmed === "" || trimmed === was.name) return;
    change(
      collections.map((c) => (c.id === id ? { ...c, name: trimmed } : c)),
      () => api.renameCollection(id, trimmed),
    );
  };

  const restyle = (id: number, color: string | null, icon: string | null) =>
    change(
      collections.map((c) => (c.id === id ? { ...c, color, icon } : c)),
      () => api.setCollectionStyle(id, color, icon),
    );

  const newInside = (id: number) => {
    setFold(id, false);
    newCollectionPlace.parent = id;
    navigation.setSurface("collection");
  };

  const openMenu = (id: number, left: number, top: number) => setMenu({ id, left, top, moving: false });
  const openMenuAtRow = (id: number) => {
    const box = rowElement(id)?.getBoundingClientRect();
    if (box) openMenu(id, box.left + 24, box.bottom);
  };

  const onRowKey = (event: KeyboardEvent, id: number) => {
    if (renaming !== null) return;
    const node = tree.byId.get(id);
    if (!node) return;
    const arrow = ARROWS[event.key];
    if (event.altKey && arrow) {
      event.preventDefault();
      const m = keyboardMove(tree, id, arrow);
      if (m) move(m, true);
      return;
    }
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const at = rows.findIndex((r) => r.collection.id === id);
    const go = (index: number) => {
      const row = rows[index];
      if (row) focusRow(row.collection.id);
    };
    const open = node.children.length > 0 && !folded.has(id);
    const actions: Record<string, () => void> = {
      ArrowDown: () => go(at + 1),
      ArrowUp: () => go(at - 1),
      Home: () => go(0),
      End: () => go(rows.length - 1),
      ArrowRight: () => {
        if (node.children.length > 0 && folded.has(id)) setFold(id, false);
        else if (open) go(at + 1);
      },
      ArrowLeft: () => {
        const parent = tree.parentOf.get(id);
        if (open) setFold(id, true);
        else if (parent) focusRow(parent.collection.id);
      },
      Enter: () => navigation.navigate({ collectionId: id }),
      " ": () => navigation.navigate({ collectionId: id }),
      F2: () => startRename(id),
      ContextMenu: () => openMenuAtRow(id),
    };
    const action = event.key === "F10" && event.shiftKey ? actions.ContextMenu : actions[event.key];
    if (!action || (event.shiftKey && event.key !== "F10")) return;
    event.preventDefault();
    action();
  };

  // Dragging a row: the place is worked out from the row under the pointer, by the rows' places
  // in the whole tree (the tree spans from its first row's top to its last row's bottom).
  const targetAt = (x: number, y: number): { id: number; zone: DropZone } | null => {
    const box = list.current?.getBoundingClientRect();
    if (!box || x < box.left || x > box.right || rows.length === 0) return null;
    if (y < box.top - DROP_MARGIN_PX || y > box.bottom + DROP_MARGIN_PX) return null;
    if (y < box.top) return { id: rows[0]!.collection.id, zone: "before" };
    if (y > box.bottom) return { id: rows[rows.length - 1]!.collection.id, zone: "after" };
    const offset = y - box.top;
    let slot = virtualizer.getVirtualItemForOffset(margin + offset);
    // On the line between two rows, the upper one, as the rows are tried from the top.
    if (slot && slot.index > 0 && slot.start - margin === offset) slot = virtualizer.getVirtualItemForOffset(margin + offset - 0.5) ?? slot;
    const node = slot ? rows[slot.index] : undefined;
    return slot && node ? { id: node.collection.id, zone: zoneAt(offset - (slot.start - margin), slot.size) } : null;
  };

  const dragState = useRef<Drag | null>(null);
  dragState.current = drag;
  const endDrag = useCallback(() => {
    if (restTimer.current) clearTimeout(restTimer.current.timer);
    restTimer.current = null;
    setDrag(null);
  }, []);

  useDragListeners(drag !== null, {
    move: (event) => {
      const d = dragState.current;
      if (!d) return;
      if (!d.started && Math.hypot(event.clientX - d.x, event.clientY - d.y) <= DRAG_START_PX) return;
      const target = targetAt(event.clientX, event.clientY);
      const m = target ? dropMove(tree, d.id, target.id, target.zone, folded) : null;
      if (target && folded.has(target.id) && restTimer.current?.id !== target.id) {
        if (restTimer.current) clearTimeout(restTimer.current.timer);
        const id = target.id;
        restTimer.current = { id, timer: setTimeout(() => setFold(id, false), UNFOLD_REST_MS) };
      }
      setDrag({ ...d, started: true, x: event.clientX, y: event.clientY, target, move: m });
    },
    up: () => {
      const d = dragState.current;
      endDrag();
      if (!d?.started) return;
      dragged.current = true;
      setTimeout(() => (dragged.current = false), 0);
      if (d.move) move(d.move, false);
    },
    cancel: endDrag,
  });

  const startDrag = (event: ReactPointerEvent, id: number) => {
    if (event.button !== 0 || event.pointerType === "touch") return;
    if (event.ctrlKey || event.metaKey || event.shiftKey || event.altKey || drag || renaming !== null) return;
    setDrag({ id, x: event.clientX, y: event.clientY, started: false, target: null, move: null });
  };

  if (collections.length === 0) return <p className="px-2.5 py-1 text-sm text-meta">{t("sidebar.noCollections")}</p>;

  const menuNode = menu ? tree.byId.get(menu.id) : undefined;
  const hint = drag?.started && drag.move ? dropHint(tree, drag.move) : null;
  const draggedNode = drag?.started ? tree.byId.get(drag.id) : undefined;
  const deleteNode = deleting === null ? undefined : tree.byId.get(deleting);
  const styleNode = styling ? tree.byId.get(styling.id) : undefined;

  return (
    <div
      ref={list}
      role="tree"
      aria-label={t("sidebar.collections")}
      data-testid="collection-tree"
      className="relative"
      style={{ height: virtualizer.getTotalSize() }}
    >
      {virtualizer.getVirtualItems().map((slot) => {
        const node = rows[slot.index];
        if (!node) return null;
        const c = node.collection;
        const place = places.get(c.id);
        const hasChildren = node.children.length > 0;
        const isFolded = folded.has(c.id);
        const zone = drag?.started && drag.move && drag.target?.id === c.id ? drag.target.zone : undefined;
        return (
          <div
            key={c.id}
            ref={virtualizer.measureElement}
            data-index={slot.index}
            role="treeitem"
            data-collection-row={c.id}
            data-drop-label={c.name}
            data-testid={`collection-${c.id}`}
            data-depth={node.depth}
            data-drop={zone}
            aria-level={node.depth + 1}
            aria-setsize={place?.size}
            aria-posinset={place?.position}
            aria-expanded={hasChildren ? !isFolded : undefined}
            aria-current={current === c.id ? "page" : undefined}
            tabIndex={focusable === c.id ? 0 : -1}
            title={collections.length > 1 && focusId === c.id ? t("sidebar.moveKeys") : undefined}
            onFocus={() => setFocusId(c.id)}
            onKeyDown={(e) => onRowKey(e, c.id)}
            onPointerDown={(e) => startDrag(e, c.id)}
            onClick={() => !dragged.current && renaming !== c.id && navigation.navigate({ collectionId: c.id })}
            onContextMenu={(e) => {
              e.preventDefault();
              openMenu(c.id, e.clientX, e.clientY);
            }}
            className={`group absolute left-0 flex w-full cursor-default items-center gap-1.5 rounded-lg py-1.5 pr-1.5 text-md select-none ${
              current === c.id ? "bg-hover font-semibold" : "hover:bg-hover"
            } ${zone === "into" ? "ring-2 ring-accent" : ""} ${zone === "before" ? "shadow-[inset_0_2px_0_var(--zq-accent)]" : ""} ${
              zone === "after" ? "shadow-[inset_0_-2px_0_var(--zq-accent)]" : ""
            } ${drag?.started && drag.id === c.id ? "opacity-50" : ""}`}
            style={{ top: slot.start - margin, paddingLeft: 6 + Math.min(node.depth, 2) * 14 }}
          >
            <span
              className="flex w-4 justify-center text-meta"
              onClick={(e) => {
                if (!hasChildren) return;
                e.stopPropagation();
                setFold(c.id, !isFolded);
              }}
              aria-hidden
            >
              {hasChildren && (isFolded ? <ChevronRight size={12} /> : <ChevronDown size={12} />)}
            </span>
            <CollectionIcon collection={c} />
            {renaming === c.id ? (
              <input
                autoFocus
                data-testid="rename-field"
                defaultValue={c.name}
                aria-label={t("sidebar.rename")}
                onClick={(e) => e.stopPropagation()}
                onPointerDown={(e) => e.stopPropagation()}
                onKeyDown={(e) => {
                  e.stopPropagation();
                  if (e.key === "Enter") rename(c.id, e.currentTarget.value);
                  if (e.key === "Escape") stopRename(c.id);
                }}
                onBlur={(e) => rename(c.id, e.currentTarget.value)}
                className="min-w-0 flex-1 rounded border border-accent bg-card px-1 text-md outline-none"
              />
            ) : (
              <span className="min-w-0 flex-1 truncate" data-collection-name>
                {c.name}
              </span>
            )}
            {node.total > 0 && <span className="text-xs tabular-nums text-meta">{node.total}</span>}
            <button
              type="button"
              tabIndex={-1}
              aria-label={t("sidebar.menu", { name: c.name })}
              className="rounded p-0.5 opacity-0 group-hover:opacity-100 focus:opacity-100"
              onPointerDown={(e) => e.stopPropagation()}
              onClick={(e) => {
                e.stopPropagation();
                const box = e.currentTarget.getBoundingClientRect();
                openMenu(c.id, box.left, box.bottom);
              }}
            >
              <MenuMark />
            </button>
          </div>
        );
      })}
      {menu && menuNode && (
        <RowMenu
          menu={menu}
          onClose={(restore) => {
            setMenu(null);
            if (restore) focusRow(menu.id);
          }}
          entries={
            menu.moving
              ? [
                  {
                    label: t("sidebar.topLevel"),
                    current: tree.parentOf.get(menu.id) === null,
                    disabled: !canMoveTo(tree, menu.id, null),
                    run: () => move({ id: menu.id, parent: null, before: null }, true),
                  },
                  ...moveTargets(tree, menu.id).map(({ node, allowed, current: here }) => ({
                    label: node.collection.name,
                    indent: Math.min(node.depth, 2) + 1,
                    current: here,
                    disabled: !allowed,
                    hint: allowed ? undefined : t("sidebar.tooDeep"),
                    run: () => move({ id: menu.id, parent: node.collection.id, before: null }, true),
                  })),
                ]
              : [
                  { label: t("sidebar.rename"), key: "F2", run: () => startRename(menu.id) },
                  {
                    label: t("sidebar.style"),
                    run: () => {
                      const box = rowElement(menu.id)?.getBoundingClientRect();
                      if (box) setStyling({ id: menu.id, anchor: box });
                    },
                  },
                  {
                    label: t("sidebar.newInside"),
                    disabled: !canHaveChildren(menuNode),
                    hint: canHaveChildren(menuNode) ? undefined : t("sidebar.tooDeep"),
                    run: () => newInside(menu.id),
                  },
                  { label: t("sidebar.moveTo"), keep: true, run: () => setMenu({ ...menu, moving: true }) },
                  { label: t("sidebar.deleteMenu"), danger: true, run: () => setDeleting(menu.id) },
                ]
          }
        />
      )}
      {styling && styleNode && (
        <StylePicker
          collection={styleNode.collection}
          anchor={styling.anchor}
          onStyle={(color, icon) => restyle(styling.id, color, icon)}
          onClose={() => {
            const id = styling.id;
            setStyling(null);
            focusRow(id);
          }}
        />
      )}
      {deleteNode && (
        <DeleteCollectionDialog
          collection={deleteNode.collection}
          children={deleteNode.children.map((n) => n.collection)}
          onClose={() => setDeleting(null)}
        />
      )}
      {draggedNode && (
        <div
          data-testid="drag-ghost"
          className="pointer-events-none fixed z-50 rounded-lg bg-raised px-2.5 py-1.5 text-sm shadow-menu"
          style={{ left: (drag?.x ?? 0) + 12, top: (drag?.y ?? 0) + 8 }}
        >
          <span className="flex items-center gap-1.5 font-medium">
            <CollectionIcon collection={draggedNode.collection} size={14} />
            {draggedNode.collection.name}
          </span>
          {hint && <span className="block text-xs text-meta">{t(hint.key, hint.values)}</span>}
        </div>
      )}
    </div>
  );
}
