// The page's own movements, run through the Web Animations interface so that each one can ask
// whether the person wants reduced motion and give a calmer form (or none) instead.

export const CIRCLE_MS = 260;
export const FADE_MS = 150;
export const POST_MOVE_MS = 220;
const EASE = "cubic-bezier(0.2, 0, 0, 1)";

export function reducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

export interface Point {
  x: number;
  y: number;
}

/** The middle of an element on screen, where a circle grows from. */
export function middleOf(element: Element | null | undefined): Point | null {
  if (!element) return null;
  const box = element.getBoundingClientRect();
  if (box.width === 0 && box.height === 0) return null;
  return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
}

/** A circle from the point to the farthest corner of the window; without a point, from the middle. */
export function circleFrames(from: Point | null, width: number, height: number): [string, string] {
  const { x, y } = from ?? { x: width / 2, y: height / 2 };
  const radius = Math.ceil(Math.hypot(Math.max(x, width - x), Math.max(y, height - y)));
  return [`circle(0px at ${x}px ${y}px)`, `circle(${radius}px at ${x}px ${y}px)`];
}

/**
 * Opens (or, with `closing`, closes) a full-window layer as a circle grown from the point, or as a
 * short fade with reduced motion. Resolves when it has ended; at once where nothing can animate.
 */
export function revealLayer(element: HTMLElement | null, from: Point | null, closing = false): Promise<void> {
  if (!element || typeof element.animate !== "function") return Promise.resolve();
  const reduced = reducedMotion();
  const [small, full] = circleFrames(from, window.innerWidth, window.innerHeight);
  const frames: Keyframe[] = reduced ? [{ opacity: 0 }, { opacity: 1 }] : [{ clipPath: small }, { clipPath: full }];
  const duration = reduced ? FADE_MS : CIRCLE_MS;
  const animation = element.animate(closing ? frames.reverse() : frames, { duration, easing: EASE, fill: closing ? "forwards" : "none" });
  // A page that is not drawn (a hidden window) may hold its animations; what waits on one goes on regardless.
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, duration + 100);
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    animation.onfinish = done;
    animation.oncancel = done;
  });
}

/**
 * Moves a copy of what an element shows out by its height (up when going forward), over what
 * replaces it; nothing with reduced motion. The copy is drawn fixed in the element's place.
 */
export function moveOut(element: HTMLElement | null, forward: boolean): void {
  if (!element || typeof element.animate !== "function" || reducedMotion()) return;
  const box = element.getBoundingClientRect();
  if (box.height === 0) return;
  const copy = element.cloneNode(true) as HTMLElement;
  // The copy is only a picture of the old post: nothing in it may be found or focused as the post.
  for (const marked of [copy, ...copy.querySelectorAll("[id], [data-testid]")]) {
    marked.removeAttribute("id");
    marked.removeAttribute("data-testid");
  }
  copy.setAttribute("data-leaving", "");
  copy.setAttribute("aria-hidden", "true");
  copy.inert = true;
  Object.assign(copy.style, {
    position: "fixed",
    left: `${box.left}px`,
    top: `${box.top}px`,
    width: `${box.width}px`,
    height: `${box.height}px`,
    margin: "0",
    pointerEvents: "none",
    zIndex: "5",
    overflow: "hidden",
  });
  const scrolled = element.scrollTop;
  document.body.append(copy);
  copy.scrollTop = scrolled;
  const shift = forward ? -box.height : box.height;
  const animation = copy.animate([{ transform: "translateY(0)", opacity: 1 }, { transform: `translateY(${shift}px)`, opacity: 0 }], {
    duration: POST_MOVE_MS,
    easing: EASE,
    fill: "forwards",
  });
  // The copy goes when its move ends, and in any case soon after, so that it never stays over the post.
  const timer = setTimeout(() => copy.remove(), POST_MOVE_MS + 100);
  animation.onfinish = animation.oncancel = () => {
    clearTimeout(timer);
    copy.remove();
  };
}
