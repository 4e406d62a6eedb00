// Flags drawn once: each flag's vector image is painted into a bitmap of the size it shows at,
// and that bitmap is what the page shows from then on. The engine otherwise renders the vector
// again at every paint, and caption rows that change several times a second repaint theirs
// each time (the most detailed flags hold hundreds of paths).

const ready = new Map<string, string>();
const pending = new Map<string, Promise<string | null>>();

const keyOf = (url: string, px: number) => `${px}:${url}`;

// The bitmap's URL for `url` at `px` device pixels a side, if it was drawn already.
export function rasterFlag(url: string, px: number): string | undefined {
  return ready.get(keyOf(url, px));
}

// Draws `url` at `px` device pixels a side; null when the engine cannot (the vector image
// then stays in use).
export function drawFlag(url: string, px: number): Promise<string | null> {
  const key = keyOf(url, px);
  const done = ready.get(key);
  if (done) return Promise.resolve(done);
  let drawing = pending.get(key);
  if (!drawing) {
    drawing = draw(url, px).then((out) => {
      pending.delete(key);
      if (out) ready.set(key, out);
      return out;
    });
    pending.set(key, drawing);
  }
  return drawing;
}

async function draw(url: string, px: number): Promise<string | null> {
  try {
    const img = new Image();
    img.src = url;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = px;
    const ctx = canvas.getContext("2d");
    if (!ctx) return null;
    // The flags are square: the whole image fills the square, as object-cover shows it.
    ctx.drawImage(img, 0, 0, px, px);
    return canvas.toDataURL("image/png");
  } catch {
    return null;
  }
}
