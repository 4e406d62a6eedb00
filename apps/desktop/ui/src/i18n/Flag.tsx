import { memo } from "react";
import { FLAG_IMAGES } from "./flagImages";
import { flagCountryOf } from "./speechPick";

// A round flag for a language tag (or an explicit country); nothing when there is none.
// Memoised: every caption row carries one, and its props are plain values.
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
  if (!code) return null;
  return (
    <img
      src={FLAG_IMAGES[code]}
      alt=""
      aria-hidden="true"
      draggable={false}
      data-flag={code}
      className="inline-block shrink-0 rounded-pill object-cover ring-1 ring-line"
      style={{ width: size, height: size }}
    />
  );
});
