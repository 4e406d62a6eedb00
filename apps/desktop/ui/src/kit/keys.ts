// Keyboard moves of a radio group: arrows step to the previous or next enabled option and
// wrap; Home and End jump to the first and last enabled one.
export function segmentedMove(key: string, current: number, disabled: readonly boolean[]): number | undefined {
  const n = disabled.length;
  const enabled = disabled.map((d, i) => (d ? -1 : i)).filter((i) => i >= 0);
  if (enabled.length === 0) return undefined;
  if (key === "Home") return enabled[0];
  if (key === "End") return enabled[enabled.length - 1];
  const step = key === "ArrowLeft" || key === "ArrowUp" ? -1 : key === "ArrowRight" || key === "ArrowDown" ? 1 : 0;
  if (step === 0) return undefined;
  for (let k = 1; k <= n; k++) {
    const i = (((current + step * k) % n) + n) % n;
    if (!disabled[i]) return i;
  }
  return undefined;
}
