// The collection tree the sidebar shows, built from the program's flat list, and its depth rule.
import type { Collection } from "../ipc/records";

export const MAX_LEVELS = 3;
export const COLOURS = ["terracotta", "green", "ochre", "blue", "lilac"] as const;
export type Colour = (typeof COLOURS)[number];

export interface TreeNode {
  collection: Collection;
  depth: number;
  children: TreeNode[];
  total: number;
}

export interface Tree {
  roots: TreeNode[];
  byId: Map<number, TreeNode>;
  parentOf: Map<number, TreeNode | null>;
}

/** Builds the tree; a collection whose parent chain is broken or loops is shown at the top level. */
export function buildTree(collections: readonly Collection[]): Tree {
  const known = new Map(collections.map((c) => [c.id, c]));
  const rooted = (c: Collection): boolean => {
    const seen = new Set<number>([c.id]);
    for (let parent = c.parent_id; parent !== null; ) {
      const next = known.get(parent);
      if (!next || seen.has(parent)) return parent === c.id || !next;
      seen.add(parent);
      parent = next.parent_id;
    }
    return false;
  };
  const byId = new Map<number, TreeNode>();
  for (const c of collections) byId.set(c.id, { collection: c, depth: 0, children: [], total: 0 });
  const roots: TreeNode[] = [];
  const parentOf = new Map<number, TreeNode | null>();
  for (const c of collections) {
    const node = byId.get(c.id)!;
    const parent = c.parent_id === null || rooted(c) ? undefined : byId.get(c.parent_id);
    if (parent) parent.children.push(node);
    else roots.push(node);
    parentOf.set(c.id, parent ?? null);
  }
  // A chain that reaches a loop without being part of it hangs below a top-level member of the loop.
  const fill = (node: TreeNode, depth: number): number => {
    node.depth = depth;
    node.total = (node.collection.count ?? 0) + node.children.reduce((sum, child) => sum + fill(child, depth + 1), 0);
    return node.total;
  };
  for (const root of roots) fill(root, 0);
  return { roots, byId, parentOf };
}

/** Depth first, children after their parent, skipping the children of folded rows. */
export function flatten(tree: Tree, folded: ReadonlySet<number> = new Set()): TreeNode[] {
  const out: TreeNode[] = [];
  const walk = (nodes: TreeNode[]) => {
    for (const node of nodes) {
      out.push(node);
      if (!folded.has(node.collection.id)) walk(node.children);
    }
  };
  walk(tree.roots);
  return out;
}

export function canHaveChildren(node: TreeNode): boolean {
  return node.depth + 1 < MAX_LEVELS;
}

/** Levels below and including the node: a leaf has height 1. */
export function height(node: TreeNode): number {
  return 1 + Math.max(0, ...node.children.map(height));
}

function contains(node: TreeNode, id: number): boolean {
  return node.collection.id === id || node.children.some((child) => contains(child, id));
}

/** Whether collection `id` may move under `parent` (null = top level). */
export function canMoveTo(tree: Tree, id: number, parent: number | null): boolean {
  const node = tree.byId.get(id);
  if (!node) return false;
  let depth = 0;
  if (parent !== null) {
    const target = tree.byId.get(parent);
    if (!target || contains(node, parent)) return false;
    depth = target.depth + 1;
  }
  const reach = depth + height(node);
  return reach <= MAX_LEVELS || reach <= node.depth + height(node);
}

/** The collection's colour: its own when valid, else one picked from its id. */
export function colourOf(collection: Pick<Collection, "id" | "color">): Colour {
  const own = COLOURS.find((c) => c === collection.color);
  return own ?? COLOURS[(Math.abs(collection.id) + 4) % COLOURS.length]!;
}

const EMOJI_PART = /^(?:\p{Extended_Pictographic}|\p{Regional_Indicator}|\p{Emoji_Modifier}|\u200d|\ufe0f|\u20e3)+$/u;

/** Whether a text may stand as a collection's emoji icon. */
export function isEmoji(text: string): boolean {
  if (!EMOJI_PART.test(text) || new TextEncoder().encode(text).length > 16) return false;
  const flags = [...text].filter((ch) => /\p{Regional_Indicator}/u.test(ch)).length;
  return flags % 2 === 0;
}

/** The emoji to take from a typed text: its last emoji that differs from the current icon. */
export function lastEmoji(typed: string, current: string | null): string | null {
  const segments = [...new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(typed)].map((s) => s.segment);
  for (let i = segments.length - 1; i >= 0; i--) {
    const segment = segments[i]!;
    if (isEmoji(segment) && segment !== current) return segment;
  }
  return null;
}
