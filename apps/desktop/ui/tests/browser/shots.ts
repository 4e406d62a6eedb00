// Pictures for a person to look at: saved as PNG files only when TOLVERA_SHOTS names a folder.
import { mkdirSync } from "node:fs";
import { join } from "node:path";

type Shootable = { screenshot(options: { path: string }): Promise<unknown> };

export async function saveShot(target: Shootable, name: string): Promise<void> {
  const dir = process.env.TOLVERA_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await target.screenshot({ path: join(dir, `${name}.png`) });
}
