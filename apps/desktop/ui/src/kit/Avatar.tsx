import { currentUiLocale } from "../i18n/locales";
import { avatarInitials } from "./initials";
import { cx } from "./cx";

const SIZES = { xs: 20, sm: 28, md: 36, lg: 48, xl: 72 } as const;

export function Avatar({
  name,
  src,
  size = "md",
  state,
  square,
  decorative,
}: {
  name?: string | null;
  src?: string | null;
  size?: keyof typeof SIZES;
  state?: "speaking" | "muted";
  square?: boolean;
  decorative?: boolean;
}) {
  const px = SIZES[size];
  return (
    <span
      role={decorative ? undefined : "img"}
      aria-label={decorative ? undefined : name || undefined}
      aria-hidden={decorative || undefined}
      data-state={state}
      className={cx(
        "relative inline-flex shrink-0 select-none items-center justify-center overflow-hidden bg-surface-3 font-head text-ink-2",
        square ? "rounded-sm" : "rounded-pill",
        state === "speaking" && "ring-2 ring-accent",
        state === "muted" && "opacity-60",
      )}
      style={{ width: px, height: px, fontSize: Math.round(px * 0.4) }}
    >
      {src ? (
        <img src={src} alt="" draggable={false} className="h-full w-full object-cover" />
      ) : (
        avatarInitials(name, size === "xs", currentUiLocale())
      )}
    </span>
  );
}
