// The kit's controls. Looks come from the page style sheet's tokens; behaviour is here.
import {
  useLayoutEffect,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type InputHTMLAttributes,
  type KeyboardEvent,
  type ReactNode,
  type SelectHTMLAttributes,
} from "react";
import { createContext, useContext, type FormEvent, type FormHTMLAttributes } from "react";
import { cx } from "./cx";
import { segmentedMove } from "./keys";
import { ChevronRightIcon } from "./icons";

type Size = "sm" | "md" | "lg";
export type ButtonVariant = "primary" | "secondary" | "ghost" | "danger" | "outline";

const VARIANT: Record<ButtonVariant, string> = {
  primary: "bg-accent text-on-accent",
  secondary: "bg-surface-2 text-ink",
  ghost: "bg-transparent text-ink hover:bg-surface-2",
  danger: "bg-danger text-bg",
  outline: "border border-line-strong text-ink",
};
const SIZE: Record<Size, string> = {
  sm: "h-7 px-2.5 text-caption",
  md: "h-9 px-3.5 text-body",
  lg: "h-11 px-5 text-h3",
};

export function Spinner({ size = 14, label }: { size?: number; label?: string }) {
  return (
    <span
      role={label ? "status" : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
      className="inline-block animate-spin rounded-pill border-2 border-current border-r-transparent"
      style={{ width: size, height: size }}
    />
  );
}

type Submission = { name?: string; value?: string } | null;
const FormPending = createContext<Submission>(null);

// A form whose submit handler may answer a promise; while it is pending, the submit button
// that sent it shows busy.
export function Form({
  onSubmit,
  children,
  ...rest
}: Omit<FormHTMLAttributes<HTMLFormElement>, "onSubmit"> & { onSubmit: (e: FormEvent<HTMLFormElement>) => unknown }) {
  const [pending, setPending] = useState<Submission>(null);
  const submit = (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    const submitter = (e.nativeEvent as SubmitEvent).submitter as HTMLButtonElement | null;
    const result = onSubmit(e);
    if (result && typeof (result as Promise<unknown>).then === "function") {
      setPending({ name: submitter?.name || undefined, value: submitter?.value || undefined });
      (result as Promise<unknown>).finally(() => setPending(null)).catch(() => undefined);
    }
  };
  return (
    <form {...rest} onSubmit={submit}>
      <FormPending.Provider value={pending}>{children}</FormPending.Provider>
    </form>
  );
}

// A submit button knows its own form is pending; matched by name and value when it has them.
function useOwnFormPending(enabled: boolean, type: string | undefined, name?: string, value?: unknown) {
  const pending = useContext(FormPending);
  if (!enabled || type !== "submit" || !pending) return false;
  if (name === undefined || pending.name === undefined) return true;
  return pending.name === name && (value === undefined || pending.value === String(value));
}

export type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & {
  variant?: ButtonVariant;
  size?: Size;
  icon?: ReactNode;
  iconEnd?: ReactNode;
  block?: boolean;
  loading?: boolean;
  formPending?: boolean;
};

export function Button({
  variant = "primary",
  size = "md",
  icon,
  iconEnd,
  block,
  loading,
  formPending = true,
  disabled,
  className,
  children,
  type = "button",
  ...rest
}: ButtonProps) {
  const pending = useOwnFormPending(formPending, type, rest.name, rest.value);
  const busy = !!loading || pending;
  return (
    <button
      type={type}
      {...rest}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      className={cx(
        "inline-flex items-center justify-center gap-2 rounded-pill font-head transition-opacity duration-fast disabled:opacity-50",
        VARIANT[variant],
        SIZE[size],
        block && "w-full",
        className,
      )}
    >
      {busy ? <Spinner /> : icon}
      {children}
      {iconEnd}
    </button>
  );
}

export function IconButton({
  label,
  size = "md",
  variant = "ghost",
  active,
  round,
  className,
  children,
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & {
  label: string;
  size?: Size;
  variant?: ButtonVariant;
  active?: boolean;
  round?: boolean;
}) {
  const dim = size === "sm" ? "h-7 w-7" : size === "lg" ? "h-11 w-11" : "h-9 w-9";
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      aria-pressed={active === undefined ? undefined : active}
      {...rest}
      className={cx(
        "inline-flex items-center justify-center",
        dim,
        round ? "rounded-pill" : "rounded-sm",
        VARIANT[variant],
        active && "bg-surface-3",
        className,
      )}
    >
      {children}
    </button>
  );
}

// Travel of the knob, width minus height of each size, mirrored in a right-to-left page.
const SWITCH_ON = {
  sm: "translate-x-[12px] rtl:-translate-x-[12px]",
  md: "translate-x-[16px] rtl:-translate-x-[16px]",
};

export function Switch({
  checked,
  onChange,
  label,
  size = "md",
  disabled,
}: {
  checked: boolean;
  onChange: (next: boolean) => void;
  label?: string;
  size?: "md" | "sm";
  disabled?: boolean;
}) {
  const [w, h] = size === "sm" ? [28, 16] : [40, 24];
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={cx(
        "relative shrink-0 rounded-pill transition-colors duration-fast disabled:opacity-50",
        checked ? "bg-accent" : "bg-control-off",
      )}
      style={{ width: w, height: h }}
    >
      {/* The knob starts at the line's start edge: on the right, sliding left, in a right-to-left page. */}
      <span
        className={cx(
          "absolute top-0.5 rounded-pill bg-ink transition-transform duration-fast",
          checked && (size === "sm" ? SWITCH_ON.sm : SWITCH_ON.md),
        )}
        style={{ width: h - 4, height: h - 4, insetInlineStart: 2 }}
      />
    </button>
  );
}

export function Card({
  level = 1,
  className,
  children,
}: {
  level?: 1 | 2 | 3;
  className?: string;
  children?: ReactNode;
}) {
  const bg = level === 1 ? "bg-surface" : level === 2 ? "bg-surface-2" : "bg-surface-3";
  return <div className={cx("rounded-lg shadow-card", bg, className)}>{children}</div>;
}

export function Section({
  title,
  note,
  density = "normal",
  children,
}: {
  title?: ReactNode;
  note?: ReactNode;
  density?: "normal" | "compact";
  children?: ReactNode;
}) {
  return (
    <section className={density === "compact" ? "space-y-1" : "space-y-2"}>
      {title && <h3 className="px-1 font-head text-caption uppercase text-muted">{title}</h3>}
      <Card>{children}</Card>
      {note && <p className="px-1 text-caption text-subtle">{note}</p>}
    </section>
  );
}

export type RowProps = {
  label: ReactNode;
  detail?: ReactNode;
  icon?: ReactNode;
  value?: ReactNode;
  children?: ReactNode;
  href?: string;
  onClick?: () => void;
  checked?: boolean;
  onCheckedChange?: (next: boolean) => void;
  stacked?: boolean;
  wide?: boolean;
  destructive?: boolean;
  disabled?: boolean;
};

export function Row({
  label,
  detail,
  icon,
  value,
  children,
  href,
  onClick,
  checked,
  onCheckedChange,
  stacked,
  wide,
  destructive,
  disabled,
}: RowProps) {
  const body = (
    <>
      {icon && <span className="shrink-0 text-muted">{icon}</span>}
      <span className={cx("min-w-0 flex-1", wide && "basis-full")}>
        <span className={cx("block text-body", destructive ? "text-danger" : "text-ink")}>{label}</span>
        {detail && <span className="block text-caption text-muted">{detail}</span>}
      </span>
      {value !== undefined && <span className="text-body text-muted">{value}</span>}
      {children}
      {onCheckedChange && (
        <Switch
          checked={!!checked}
          onChange={onCheckedChange}
          disabled={disabled}
          label={typeof label === "string" ? label : undefined}
        />
      )}
      {(href || onClick) && !destructive && <ChevronRightIcon className="shrink-0 text-subtle rtl:rotate-180" />}
    </>
  );
  const cls = cx(
    "flex w-full gap-3 px-4 py-3 text-start",
    stacked ? "flex-col items-stretch" : "items-center",
    disabled && "opacity-50",
  );
  if (href)
    return (
      <a className={cls} href={disabled ? undefined : href} aria-disabled={disabled || undefined}>
        {body}
      </a>
    );
  if (onClick)
    return (
      <button type="button" className={cls} onClick={onClick} disabled={disabled}>
        {body}
      </button>
    );
  return <div className={cls}>{body}</div>;
}

export function Field({
  label,
  optional,
  hint,
  error,
  htmlFor,
  children,
}: {
  label?: ReactNode;
  optional?: ReactNode;
  hint?: ReactNode;
  error?: string | null;
  htmlFor: string;
  children: ReactNode;
}) {
  const hasError = !!error;
  const describedBy = `${htmlFor}-${hasError ? "error" : "hint"}`;
  return (
    <div className={cx("space-y-1", hasError && "animate-[vq-ui-shake_0.3s]")} data-invalid={hasError || undefined}>
      {label && (
        <label htmlFor={htmlFor} className="block text-caption text-muted">
          {label} {optional && <span className="text-subtle">{optional}</span>}
        </label>
      )}
      <FieldControl describedBy={hasError || hint ? describedBy : undefined} invalid={hasError}>
        {children}
      </FieldControl>
      {hasError ? (
        <p id={describedBy} role="alert" className="text-caption text-danger">
          {error}
        </p>
      ) : (
        hint && (
          <p id={describedBy} className="text-caption text-subtle">
            {hint}
          </p>
        )
      )}
    </div>
  );
}

// Marks the wrapped control as described and invalid without the caller threading props.
function FieldControl({
  describedBy,
  invalid,
  children,
}: {
  describedBy?: string;
  invalid: boolean;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const control = ref.current?.querySelector("input, select, textarea");
    if (!control) return;
    if (describedBy) control.setAttribute("aria-describedby", describedBy);
    else control.removeAttribute("aria-describedby");
    if (invalid) control.setAttribute("aria-invalid", "true");
    else control.removeAttribute("aria-invalid");
  });
  return <div ref={ref}>{children}</div>;
}

export function TextInput({
  icon,
  prefix,
  suffix,
  action,
  invalid,
  size = "md",
  className,
  ...rest
}: Omit<InputHTMLAttributes<HTMLInputElement>, "size" | "prefix"> & {
  icon?: ReactNode;
  prefix?: ReactNode;
  suffix?: ReactNode;
  action?: ReactNode;
  invalid?: boolean;
  size?: Size;
}) {
  return (
    <div
      className={cx(
        "flex items-center gap-2 rounded-sm border bg-surface-2 px-3",
        invalid ? "border-danger" : "border-line",
        SIZE[size].split(" ")[0],
        className,
      )}
    >
      {icon}
      {prefix && <span className="text-muted">{prefix}</span>}
      <input
        {...rest}
        aria-invalid={invalid || rest["aria-invalid"]}
        className="min-w-0 flex-1 bg-transparent text-ink outline-none"
      />
      {suffix && <span className="text-muted">{suffix}</span>}
      {action}
    </div>
  );
}

const LAYOUT = /^(w-|min-w-|max-w-|flex-|basis-|grow|shrink|m[trblxy]?-|self-|col-|row-)/;

export function Select({ className = "", children, ...rest }: SelectHTMLAttributes<HTMLSelectElement>) {
  const classes = className.split(/\s+/).filter(Boolean);
  const outer = classes.filter((c) => LAYOUT.test(c)).join(" ");
  const inner = classes.filter((c) => !LAYOUT.test(c)).join(" ");
  return (
    <div className={cx("relative", outer)}>
      <select
        {...rest}
        className={cx("h-9 w-full appearance-none rounded-sm border border-line bg-surface-2 px-3 text-ink", inner)}
      >
        {children}
      </select>
    </div>
  );
}

export type SegmentedOption<T extends string> = {
  value: T;
  label: ReactNode;
  disabled?: boolean;
  description?: ReactNode;
};

// A floor, not a height: a label that wraps in a long locale makes the row taller.
const SEGMENTED_MIN_H: Record<Size, string> = { sm: "min-h-7", md: "min-h-9", lg: "min-h-11" };

export function Segmented<T extends string>({
  value,
  options,
  onChange,
  size = "md",
  label,
}: {
  value: T;
  options: SegmentedOption<T>[];
  onChange: (value: T) => void;
  size?: Size;
  label?: string;
}) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const [box, setBox] = useState<{ left: number; width: number } | null>(null);
  const current = options.findIndex((o) => o.value === value);
  useLayoutEffect(() => {
    const el = refs.current[current];
    if (!el) return setBox(null);
    const measure = () => setBox({ left: el.offsetLeft, width: el.offsetWidth });
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [current, options.length]);
  const onKey = (e: KeyboardEvent) => {
    const to = segmentedMove(
      e.key,
      Math.max(0, current),
      options.map((o) => !!o.disabled),
    );
    if (to === undefined) return;
    e.preventDefault();
    onChange(options[to].value);
    refs.current[to]?.focus();
  };
  const description = options[current]?.description;
  return (
    <div>
      <div
        role="radiogroup"
        aria-label={label}
        onKeyDown={onKey}
        className={cx("relative flex rounded-pill bg-surface-2 p-0.5", SEGMENTED_MIN_H[size])}
      >
        {box && (
          <span
            aria-hidden
            className="absolute inset-y-0.5 rounded-pill bg-surface-3 transition-all duration-normal ease-vq"
            style={box}
          />
        )}
        {options.map((o, i) => (
          <button
            key={o.value}
            ref={(el) => void (refs.current[i] = el)}
            type="button"
            role="radio"
            aria-checked={i === current}
            tabIndex={i === current || (current < 0 && i === 0) ? 0 : -1}
            disabled={o.disabled}
            onClick={() => onChange(o.value)}
            className={cx(
              "relative z-10 flex-1 rounded-pill px-3 py-1 text-body leading-tight disabled:opacity-40",
              i === current ? "text-ink" : "text-muted",
            )}
          >
            {o.label}
          </button>
        ))}
      </div>
      {description && (
        <p aria-live="polite" className="mt-1 text-caption text-muted">
          {description}
        </p>
      )}
    </div>
  );
}

export function Badge({
  tone = "neutral",
  children,
}: {
  tone?: "neutral" | "accent" | "warning" | "danger" | "info";
  children: ReactNode;
}) {
  const t = {
    neutral: "bg-surface-3 text-ink-2",
    accent: "bg-accent-soft text-accent-ink",
    warning: "bg-warning-soft text-warning-ink",
    danger: "bg-danger-soft text-danger",
    info: "bg-info-soft text-info-ink",
  }[tone];
  return <span className={cx("inline-flex items-center rounded-pill px-2 text-micro", t)}>{children}</span>;
}

export function Kbd({ children }: { children: ReactNode }) {
  return (
    <kbd className="rounded-xs border border-line-strong bg-surface-2 px-1.5 font-mono text-micro text-ink-2">
      {children}
    </kbd>
  );
}

export type DotTone = "ok" | "warn" | "busy" | "error" | "off";
export function StatusDot({ tone, label }: { tone: DotTone; label?: string }) {
  const c = {
    ok: "bg-accent",
    warn: "bg-warning",
    busy: "bg-info animate-pulse",
    error: "bg-danger",
    off: "bg-control-off",
  }[tone];
  return (
    <span
      role={label ? "img" : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
      className={cx("inline-block h-2 w-2 rounded-pill", c)}
    />
  );
}

export function QualityBars({ score, tone, title }: { score: number; tone: "high" | "mid" | "low"; title?: string }) {
  const bars = tone === "high" ? 3 : tone === "mid" ? 2 : 1;
  const colour = tone === "high" ? "bg-accent" : tone === "mid" ? "bg-warning" : "bg-danger";
  return (
    <span title={title} className="inline-flex w-11 items-center justify-end gap-1 tabular-nums text-micro text-muted">
      {score}
      <span aria-hidden className="inline-flex items-end gap-px">
        {[1, 2, 3].map((i) => (
          <span
            key={i}
            className={cx("w-[3px] rounded-xs", i <= bars ? colour : "bg-surface-3")}
            style={{ height: 3 + i * 3 }}
          />
        ))}
      </span>
    </span>
  );
}

export function Slider({
  value,
  onChange,
  min = 0,
  max = 100,
  step = 1,
  valueLabel,
  label,
  disabled,
}: {
  value: number;
  onChange: (v: number) => void;
  min?: number;
  max?: number;
  step?: number;
  valueLabel?: (v: number) => string;
  label?: string;
  disabled?: boolean;
}) {
  return (
    <div className="flex items-center gap-3">
      <input
        type="range"
        min={min}
        max={max}
        step={step}
        value={value}
        disabled={disabled}
        aria-label={label}
        aria-valuetext={valueLabel?.(value)}
        onChange={(e) => onChange(Number(e.target.value))}
        className="min-w-0 flex-1 accent-[var(--accent)]"
      />
      {/* The track gives way, not the value: a range input's own width would squeeze it onto two lines. */}
      {valueLabel && (
        <span className="w-12 shrink-0 whitespace-nowrap text-end tabular-nums text-caption text-muted">
          {valueLabel(value)}
        </span>
      )}
    </div>
  );
}

export function Progress({
  value,
  tone = "accent",
  label,
}: {
  value: number;
  tone?: "accent" | "warning" | "danger" | "muted";
  label?: string;
}) {
  const v = Math.min(1, Math.max(0, Number.isFinite(value) ? value : 0));
  const c = { accent: "bg-accent", warning: "bg-warning", danger: "bg-danger", muted: "bg-subtle" }[tone];
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(v * 100)}
      className="h-1.5 w-full overflow-hidden rounded-pill bg-surface-3"
    >
      <div
        className={cx("h-full rounded-pill transition-[width] duration-normal", c)}
        style={{ width: `${v * 100}%` }}
      />
    </div>
  );
}

export function Notice({
  variant = "info",
  title,
  children,
}: {
  variant?: "info" | "success" | "warning" | "destructive" | "danger";
  title?: ReactNode;
  children?: ReactNode;
}) {
  const c = {
    info: "bg-info-soft text-info-ink",
    success: "bg-accent-soft text-accent-ink",
    warning: "bg-warning-soft text-warning-ink",
    destructive: "bg-danger-soft text-danger",
    danger: "bg-danger-soft text-danger",
  }[variant];
  return (
    <div role="alert" className={cx("rounded-md px-3 py-2 text-body", c)}>
      {title && <p className="font-head">{title}</p>}
      {children}
    </div>
  );
}

export function EmptyState({
  icon,
  title,
  description,
  action,
  tone = "neutral",
  size = "md",
}: {
  icon?: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
  tone?: "neutral" | "warning" | "danger";
  size?: "md" | "sm";
}) {
  const t = tone === "warning" ? "text-warning" : tone === "danger" ? "text-danger" : "text-muted";
  return (
    <div className={cx("flex flex-col items-center text-center", size === "sm" ? "gap-1 py-4" : "gap-2 py-8")}>
      {icon && <span className={t}>{icon}</span>}
      <p className="font-head text-h3 text-ink">{title}</p>
      {description && <p className="text-body text-muted">{description}</p>}
      {action}
    </div>
  );
}
