// Where a collection goes when it is moved by keyboard or dropped, and how the page shows the
// move before the program has answered.
import type { Collection } from "../ipc/records";
import { buildTree, canMoveTo, flatten, type Tree, type TreeNode } from "./tree";

/** A collection's new place: its parent (null = top level) and the sibling it goes in front of (null = last). */
export interface Move {
  id: number;
  parent: number | null;
  before: number | null;
}

export type Arrow = "up" | "down" | "left" | "right";
export type DropZone = "before" | "into" | "after";

function siblingsOf(tree: Tree, id: number): TreeNode[] {
  const parent = tree.parentOf.get(id) ?? null;
  return parent ? parent.children : tree.roots;
}

function parentId(tree: Tree, id: number): number | null {
  return tree.parentOf.get(id)?.collection.id ?? null;
}

/** Whether a move would leave the collection where it already is. */
export function staysPut(tree: Tree, move: Move): boolean {
  if (move.parent !== parentId(tree, move.id)) return false;
  const siblings = siblingsOf(tree, move.id);
  const at = siblings.findIndex((node) => node.collection.id === move.id);
  const next = siblings[at + 1]?.collection.id ?? null;
  return move.before === move.id || move.before === next;
}

function allowed(tree: Tree, move: Move): Move | null {
  return canMoveTo(tree, move.id, move.parent) && !staysPut(tree, move) ? move : null;
}

/** Alt with an arrow key on a focused row; null when nothing happens (at the ends, or too deep). */
export function keyboardMove(tree: Tree, id: number, arrow: Arrow): Move | null {
  const siblings = siblingsOf(tree, id);
  const at = siblings.findIndex((node) => node.collection.id === id);
  const parent = parentId(tree, id);
  const sibling = (offset: number) => siblings[at + offset]?.collection.id ?? null;
  switch (arrow) {
    case "up":
      return at > 0 ? allowed(tree, { id, parent, before: sibling(-1) }) : null;
    case "down":
      return at < siblings.length - 1 ? allowed(tree, { id, parent, before: sibling(2) }) : null;
    case "right": {
      const previous = sibling(-1);
      return at > 0 && previous !== null ? allowed(tree, { id, parent: previous, before: null }) : null;
    }
    case "left": {
      if (parent === null) return null;
      const outer = parentId(tree, parent);
      const around = siblingsOf(tree, parent);
      const next = around[around.findIndex((node) => node.collection.id === parent) + 1]?.collection.id ?? null;
      return allowed(tree, { id, parent: outer, before: next });
    }
  }
}

/** The part of a row the pointer is over: the upper and lower quarters, else the middle. */
export function zoneAt(offset: number, rowHeight: number): DropZone {
  if (offset < rowHeight / 4) return "before";
  if (offset > (rowHeight * 3) / 4) return "after";
  return "into";
}

/** The move a drop on row `target` makes; null when the place breaks the depth rule or changes nothing. */
export function dropMove(tree: Tree, id: number, target: number, zone: DropZone, folded: ReadonlySet<number>): Move | null {
  const node = tree.byId.get(target);
  if (!node) return null;
  const parent = parentId(tree, target);
  if (zone === "before") return allowed(tree, { id, parent, before: target });
  if (zone === "into") return target === id ? null : allowed(tree, { id, parent: target, before: null });
  const open = node.children.length > 0 && !folded.has(target);
  if (open) return allowed(tree, { id, parent: target, before: node.children[0]!.collection.id });
  const siblings = siblingsOf(tree, target);
  const next = siblings[siblings.findIndex((s) => s.collection.id === target) + 1]?.collection.id ?? null;
  return allowed(tree, { id, parent, before: next });
}

/** The flat list after a move, in the program's listing order, for showing the move at once. */
export function applyMove(collections: readonly Collection[], move: Move): Collection[] {
  const moved = collections.find((c) => c.id === move.id);
  if (!moved) return [...collections];
  const rest = collections.filter((c) => c.id !== move.id);
  const placed = { ...moved, parent_id: move.parent };
  const at = move.before === null ? -1 : rest.findIndex((c) => c.id === move.before);
  if (at < 0) rest.push(placed);
  else rest.splice(at, 0, placed);
  return rest;
}

export interface DropHint {
  key: "sidebar.dropInto" | "sidebar.dropIntoFirst" | "sidebar.dropIntoAfter" | "sidebar.dropTopFirst" | "sidebar.dropTopAfter";
  values: { parent?: string; name?: string };
}

/** The words a drag ghost shows for a move. */
export function dropHint(tree: Tree, move: Move): DropHint {
  const name = (id: number) => tree.byId.get(id)?.collection.name ?? "";
  const siblings = (move.parent === null ? tree.roots : (tree.byId.get(move.parent)?.children ?? [])).filter(
    (node) => node.collection.id !== move.id,
  );
  const at = move.before === null ? siblings.length : siblings.findIndex((node) => node.collection.id === move.before);
  const previous = at > 0 ? siblings[at - 1]!.collection.name : null;
  if (move.parent !== null) {
    const parent = name(move.parent);
    if (move.before === null) return { key: "sidebar.dropInto", values: { parent } };
    if (previous === null) return { key: "sidebar.dropIntoFirst", values: { parent } };
    return { key: "sidebar.dropIntoAfter", values: { parent, name: previous } };
  }
  if (previous === null) return { key: "sidebar.dropTopFirst", values: {} };
  return { key: "sidebar.dropTopAfter", values: { name: previous } };
}

export interface MovedAnnouncement {
  key: "sidebar.movedInto" | "sidebar.movedTop";
  values: { name: string; parent?: string; position: number; count: number };
}

/** What the page announces once a move is shown: the place counted in the tree after the move. */
export function movedAnnouncement(collections: readonly Collection[], id: number): MovedAnnouncement | null {
  const tree = buildTree(collections);
  const node = tree.byId.get(id);
  if (!node) return null;
  const parent = tree.parentOf.get(id) ?? null;
  const siblings = parent ? parent.children : tree.roots;
  const values = {
    name: node.collection.name,
    position: siblings.indexOf(node) + 1,
    count: siblings.length,
  };
  if (parent) return { key: "sidebar.movedInto", values: { ...values, parent: parent.collection.name } };
  return { key: "sidebar.movedTop", values };
}

/** Targets of the "move to" menu: every collection outside the moved subtree, with whether it may take it. */
export function moveTargets(tree: Tree, id: number): { node: TreeNode; allowed: boolean; current: boolean }[] {
  const moved = tree.byId.get(id);
  const inside = new Set<number>();
  const mark = (node: TreeNode) => {
    inside.add(node.collection.id);
    node.children.forEach(mark);
  };
  if (moved) mark(moved);
  const parent = parentId(tree, id);
  return flatten(tree)
    .filter((node) => !inside.has(node.collection.id))
    .map((node) => ({
      node,
      allowed: canMoveTo(tree, id, node.collection.id),
      current: node.collection.id === parent,
    }));
}

/** A reorder in the narrow strip, where only the top level shows: the lower half of a row means after it. */
export function stripMove(tree: Tree, id: number, target: number, lowerHalf: boolean): Move | null {
  if (id === target || !tree.roots.some((node) => node.collection.id === target)) return null;
  // The strip shows no children, so "after" is always the next top-level place.
  return dropMove(tree, id, target, lowerHalf ? "after" : "before", new Set([target]));
}
