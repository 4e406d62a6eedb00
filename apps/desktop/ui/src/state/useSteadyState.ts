// State that is set only when the value changes. React keeps each update that changed
// nothing queued on its component until that component renders again, so a component that
// stays put while a value is set over and over (the island's measures at every caption, a
// poll every few seconds) holds more memory with every call.
import { useCallback, useRef, useState } from "react";

export function useSteadyState<T>(
  initial: T | (() => T),
  same: (a: T, b: T) => boolean = Object.is,
): [T, (next: T) => void] {
  const [value, setValue] = useState(initial);
  const current = useRef(value);
  const sameRef = useRef(same);
  sameRef.current = same;
  const set = useCallback((next: T) => {
    if (sameRef.current(current.current, next)) return;
    current.current = next;
    setValue(next);
  }, []);
  return [value, set];
}
