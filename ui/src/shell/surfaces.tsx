// Dialogs ("surfaces") are registered by the areas that own them; the shell shows at most one.
import type { ComponentType } from "react";
import type { Surface } from "./navigation";

export interface SurfaceProps {
  close(): void;
}

const registry = new Map<Surface, ComponentType<SurfaceProps>>();

export function registerSurface(name: Surface, component: ComponentType<SurfaceProps>): void {
  registry.set(name, component);
}

export function surfaceAvailable(name: Surface): boolean {
  return registry.has(name);
}

export function surfaceComponent(name: Surface | null): ComponentType<SurfaceProps> | undefined {
  return name ? registry.get(name) : undefined;
}
