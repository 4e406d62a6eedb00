// Draws the badge overlay with the page's canvas and reads it back as the bytes the camera
// takes: RGBA, row by row.
import {
  OVERLAY_FONT,
  OVERLAY_HEIGHT,
  overlayLayout,
  type BadgeKind,
  type OverlayPicture,
  type PillLayout,
} from "./camera";

const WHITE = "rgb(255, 255, 255)";
const RADIUS = 22;
const SPARKLE_HALF = 9;
const TEXT_MIDDLE = 23;

// A four-pointed star, its points on the axes, its sides drawn in towards the centre.
function sparkle(ctx: CanvasRenderingContext2D, cx: number, cy: number) {
  const r = SPARKLE_HALF;
  const w = r * 0.28;
  ctx.beginPath();
  ctx.moveTo(cx, cy - r);
  ctx.quadraticCurveTo(cx + w, cy - w, cx + r, cy);
  ctx.quadraticCurveTo(cx + w, cy + w, cx, cy + r);
  ctx.quadraticCurveTo(cx - w, cy + w, cx - r, cy);
  ctx.quadraticCurveTo(cx - w, cy - w, cx, cy - r);
  ctx.closePath();
  ctx.fill();
}

function pill(ctx: CanvasRenderingContext2D, p: PillLayout, rtl: boolean) {
  ctx.fillStyle = p.fill;
  ctx.beginPath();
  ctx.roundRect(p.x, 0, p.width, OVERLAY_HEIGHT, RADIUS);
  ctx.fill();
  ctx.fillStyle = WHITE;
  sparkle(ctx, p.sparkleX, OVERLAY_HEIGHT / 2);
  ctx.textAlign = rtl ? "right" : "left";
  ctx.direction = rtl ? "rtl" : "ltr";
  ctx.fillText(p.text, p.textX, TEXT_MIDDLE);
}

export function renderOverlay(kinds: BadgeKind[], lang: string): OverlayPicture {
  const canvas = document.createElement("canvas");
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("no 2d canvas");
  ctx.font = OVERLAY_FONT;
  const layout = overlayLayout(kinds, lang, (text) => ctx.measureText(text).width);
  canvas.width = layout.width;
  canvas.height = layout.height;
  // Resizing the canvas reset its state.
  ctx.font = OVERLAY_FONT;
  ctx.textBaseline = "middle";
  for (const p of layout.pills) pill(ctx, p, layout.rtl);
  const pixels = ctx.getImageData(0, 0, layout.width, layout.height).data;
  return { rgba: Array.from(pixels), width: layout.width, height: layout.height };
}
