// An organisation's accent colour, checked and adjusted for contrast against our dark
// surfaces before it recolours the pages. Lightness walks happen in OKLCH so the hue stays.

export type OrgBrand = { name?: string; icon?: string; accent?: string; onAccent?: string; hideTolvera?: boolean };

export type ContrastCheck = {
  key: "ui" | "button_text" | "link_text" | "danger";
  before: number;
  after: number;
  pass: boolean;
};

export type Palette = {
  input: string;
  accent: string;
  accent2: string;
  accentInk: string;
  accentSoft: string;
  onAccent: string;
  accentLight: string;
  adjusted: boolean;
  checks: ContrastCheck[];
  error: "invalid" | "danger_like" | null;
};

const SURFACE = "#1c1c1e";
const BLACK = "#000000";
const WHITE = "#ffffff";
const INK = "#0b0b0c";
const DANGER = "#ff6961";
const STEP = 0.004;

type Rgb = [number, number, number];
type Lch = { l: number; c: number; h: number };

export function normaliseHex(colour: unknown): string | undefined {
  if (typeof colour !== "string") return undefined;
  const m = /^#?([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.exec(colour.trim());
  if (!m) return undefined;
  const hex = m[1].length === 3 ? [...m[1]].map((d) => d + d).join("") : m[1];
  return `#${hex.toLowerCase()}`;
}

const rgbOf = (hex: string): Rgb => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)) as Rgb;
const hexOf = (rgb: Rgb) =>
  `#${rgb
    .map((v) =>
      Math.min(255, Math.max(0, Math.round(v)))
        .toString(16)
        .padStart(2, "0"),
    )
    .join("")}`;
const toLinear = (v: number) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
const toGamma = (v: number) => 255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * v ** (1 / 2.4) - 0.055);

export function luminance(hex: string): number {
  const [r, g, b] = rgbOf(hex).map(toLinear);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrast(a: string, b: string): number {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

function lchOf(hex: string): Lch {
  const [r, g, b] = rgbOf(hex).map(toLinear);
  const l_ = Math.cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const m_ = Math.cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const s_ = Math.cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  const L = 0.2104542553 * l_ + 0.793617785 * m_ - 0.0040720468 * s_;
  const A = 1.9779984951 * l_ - 2.428592205 * m_ + 0.4505937099 * s_;
  const B = 0.0259040371 * l_ + 0.7827717662 * m_ - 0.808675766 * s_;
  const h = (Math.atan2(B, A) * 180) / Math.PI;
  return { l: L, c: Math.hypot(A, B), h: h < 0 ? h + 360 : h };
}

function linearOf({ l, c, h }: Lch): Rgb {
  const a = c * Math.cos((h * Math.PI) / 180);
  const b = c * Math.sin((h * Math.PI) / 180);
  const l_ = (l + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const m_ = (l - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const s_ = (l - 0.0894841775 * a - 1.291485548 * b) ** 3;
  return [
    4.0767416621 * l_ - 3.3077115913 * m_ + 0.2309699292 * s_,
    -1.2684380046 * l_ + 2.6097574011 * m_ - 0.3413193965 * s_,
    -0.0041960863 * l_ - 0.7034186147 * m_ + 1.707614701 * s_,
  ];
}

const inGamut = (rgb: Rgb) => rgb.every((v) => v >= -1e-7 && v <= 1 + 1e-7);

// Keeps lightness and hue; bisects the chroma to the largest that sRGB can show.
function gamutMapped(lch: Lch): string {
  let rgb = linearOf(lch);
  if (!inGamut(rgb)) {
    let lo = 0;
    let hi = lch.c;
    for (let i = 0; i < 24; i++) {
      const mid = (lo + hi) / 2;
      if (inGamut(linearOf({ ...lch, c: mid }))) lo = mid;
      else hi = mid;
    }
    rgb = linearOf({ ...lch, c: lo });
  }
  return hexOf(rgb.map((v) => toGamma(Math.min(1, Math.max(0, v)))) as Rgb);
}

function walk(hex: string, direction: 1 | -1, test: (c: string) => boolean): string {
  if (test(hex)) return hex;
  const start = lchOf(hex);
  for (let l = start.l + direction * STEP; l >= 0 && l <= 1; l += direction * STEP) {
    const c = gamutMapped({ ...start, l });
    if (test(c)) return c;
  }
  return direction > 0 ? WHITE : BLACK;
}

export function onAccentFor(hex: string): string {
  return contrast(INK, hex) >= contrast(WHITE, hex) ? INK : WHITE;
}

const round1 = (x: number) => Math.round(x * 10) / 10;

function mixWithBlack(hex: string, share: number): string {
  return hexOf(rgbOf(hex).map((v) => v * share) as Rgb);
}

function dangerLike(hex: string): boolean {
  const a = lchOf(hex);
  const d = lchOf(DANGER);
  const diff = Math.abs(((a.h - d.h + 540) % 360) - 180);
  return a.c >= 0.09 && diff <= 22;
}

export function accentPalette(colour: unknown): Palette {
  const input = normaliseHex(colour);
  if (!input) {
    return {
      input: "",
      accent: "",
      accent2: "",
      accentInk: "",
      accentSoft: "",
      onAccent: "",
      accentLight: "",
      adjusted: false,
      checks: [],
      error: "invalid",
    };
  }
  const accentTest = (c: string) => contrast(c, SURFACE) >= 3 && contrast(onAccentFor(c), c) >= 4.5;
  const accent = walk(input, 1, accentTest);
  const onAccent = onAccentFor(accent);
  const accentSoft = mixWithBlack(accent, 0.24);
  const inkTest = (c: string) => [BLACK, SURFACE, accentSoft].every((bg) => contrast(c, bg) >= 4.5);
  const accentInk = walk(accent, 1, inkTest);
  const lch = lchOf(accent);
  const accent2 = gamutMapped({ ...lch, l: Math.min(0.97, lch.l + 0.06) });
  const accentLight = walk(input, -1, (c) => contrast(c, WHITE) >= 4.5 && contrast(onAccentFor(c), c) >= 4.5);
  const danger = dangerLike(accent);
  const linkOf = (c: string) => Math.min(contrast(c, SURFACE), contrast(c, BLACK));
  const checks: ContrastCheck[] = [
    {
      key: "ui",
      before: round1(contrast(input, SURFACE)),
      after: round1(contrast(accent, SURFACE)),
      pass: contrast(accent, SURFACE) >= 3,
    },
    {
      key: "button_text",
      before: round1(contrast(onAccentFor(input), input)),
      after: round1(contrast(onAccent, accent)),
      pass: contrast(onAccent, accent) >= 4.5,
    },
    { key: "link_text", before: round1(linkOf(input)), after: round1(linkOf(accentInk)), pass: inkTest(accentInk) },
    { key: "danger", before: 0, after: 0, pass: !danger },
  ];
  return {
    input,
    accent,
    accent2,
    accentInk,
    accentSoft,
    onAccent,
    accentLight,
    adjusted: accent !== input,
    checks,
    error: danger ? "danger_like" : null,
  };
}

export const PRODUCT_NAME = "Tolvera";

export function brandName(brand?: OrgBrand | null): string {
  const name = brand?.name?.trim();
  return name ? name : PRODUCT_NAME;
}

// The page variables a brand sets; none for a brand without an accent or with a refused one.
export function brandVariables(brand?: OrgBrand | null): Record<string, string> {
  if (!brand?.accent) return {};
  const p = accentPalette(brand.accent);
  if (p.error) return {};
  return {
    "--accent": p.accent,
    "--accent-2": p.accent2,
    "--accent-ink": p.accentInk,
    "--accent-soft": p.accentSoft,
    "--on-accent": normaliseHex(brand.onAccent) ?? p.onAccent,
  };
}

const BRAND_VARIABLES = ["--accent", "--accent-2", "--accent-ink", "--accent-soft", "--on-accent"];

export function applyBrand(brand: OrgBrand | null | undefined, title?: string, setWindowTitle?: (t: string) => void) {
  if (typeof document === "undefined") return;
  const root = document.documentElement;
  const vars = brandVariables(brand);
  for (const name of BRAND_VARIABLES) {
    const value = vars[name];
    if (value && /^#[0-9a-f]{6}$/i.test(value)) root.style.setProperty(name, value);
    else root.style.removeProperty(name);
  }
  root.dataset.brand = brand ? "org" : "tolvera";
  if (title !== undefined) {
    const text = title ? `${title} — ${brandName(brand)}` : brandName(brand);
    document.title = text;
    setWindowTitle?.(text);
  }
}
