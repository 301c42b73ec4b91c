// Handlers for memoised children: one object that keeps its identity for the component's life
// and whose methods always call the newest closures, so a child re-renders only for its own data.
import { useLayoutEffect, useMemo, useRef } from "react";

type Methods = Record<string, (...args: any[]) => unknown>;

export function useLatestMethods<T extends { [K in keyof T]: (...args: any[]) => unknown }>(methods: T): T {
  const latest = useRef(methods);
  useLayoutEffect(() => {
    latest.current = methods;
  });
  // The set of names is fixed by the caller's code, so it is read once.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  return useMemo(() => {
    const stable: Methods = {};
    const now = () => latest.current as unknown as Methods;
    for (const name of Object.keys(methods)) stable[name] = (...args) => now()[name]!(...args);
    return stable as T;
  }, []);
}
