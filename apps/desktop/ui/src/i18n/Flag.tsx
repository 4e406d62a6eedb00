import { memo, useEffect, useState } from "react";
import { FLAG_IMAGES } from "./flagImages";
import { drawFlag, rasterFlag } from "./flagRaster";
import { flagCountryOf } from "./speechPick";

// A round flag for a language tag (or an explicit country); nothing when there is none.
// Memoised: every caption row carries one, and its props are plain values. Shown from a bitmap
// drawn once per size (`flagRaster`), the vector image only until that bitmap is ready.
export const Flag = memo(function Flag({
  lang,
  country,
  size = 16,
}: {
  lang?: string;
  country?: string;
  size?: number;
}) {
  const code = flagCountryOf(lang, country);
  const vector = code ? FLAG_IMAGES[code] : "";
  // Rendered to markup outside a browser too (no window there).
  const px = Math.round(size * ((typeof window === "undefined" ? 1 : window.devicePixelRatio) || 1));
  const [, drawn] = useState(0);
  const raster = vector ? rasterFlag(vector, px) : undefined;
  useEffect(() => {
    if (!vector || raster) return;
    let gone = false;
    void drawFlag(vector, px).then((url) => !gone && url && drawn((n) => n + 1));
    return () => {
      gone = true;
    };
  }, [vector, px, raster]);
  if (!code) return null;
  return (
    <img
      src={raster ?? vector}
      alt=""
      aria-hidden="true"
      draggable={false}
      data-flag={code}
      className="inline-block shrink-0 rounded-pill object-cover ring-1 ring-line"
      style={{ width: size, height: size }}
    />
  );
});
