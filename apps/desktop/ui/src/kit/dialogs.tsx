import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { Button } from "./controls";
import { cx } from "./cx";
import { CloseIcon } from "./icons";

const WIDTH = { sm: 360, md: 440, lg: 600 } as const;

export type DialogProps = {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  description?: ReactNode;
  footer?: ReactNode;
  variant?: "dialog" | "sheet";
  size?: keyof typeof WIDTH;
  closeLabel?: string;
  children?: ReactNode;
};

export function Dialog({
  open,
  onClose,
  title,
  description,
  footer,
  variant = "dialog",
  size = "md",
  closeLabel = "Fechar",
  children,
}: DialogProps) {
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    panel.current?.focus();
    return () => window.removeEventListener("keydown", onKey);
  }, [open, onClose]);
  if (!open) return null;
  return (
    <div
      className={cx(
        "fixed inset-0 z-50 flex justify-center bg-scrim",
        variant === "sheet" ? "items-end" : "items-center",
      )}
      onMouseDown={(e) => e.target === e.currentTarget && onClose()}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={typeof title === "string" ? title : undefined}
        tabIndex={-1}
        className={cx(
          "relative max-w-full bg-surface p-5 text-ink shadow-float outline-none",
          variant === "sheet" ? "rounded-t-sheet" : "rounded-xl",
        )}
        style={{ width: WIDTH[size] }}
      >
        <button
          type="button"
          aria-label={closeLabel}
          title={closeLabel}
          onClick={onClose}
          className="absolute end-3 top-3 h-7 w-7 rounded-pill text-muted hover:bg-surface-2 flex items-center justify-center"
        >
          <CloseIcon />
        </button>
        {title && <h2 className="pe-8 font-head text-h2">{title}</h2>}
        {description && <p className="mt-1 text-body text-muted">{description}</p>}
        {children && <div className="mt-4">{children}</div>}
        {footer && <div className="mt-5 flex justify-end gap-2">{footer}</div>}
      </div>
    </div>
  );
}

export type ConfirmOptions = {
  title: ReactNode;
  description?: ReactNode;
  confirmLabel: string;
  cancelLabel?: string;
  tone?: "danger" | "primary";
};

export function ConfirmDialog({
  open,
  title,
  description,
  confirmLabel,
  cancelLabel = "Cancelar",
  tone = "danger",
  busy,
  onConfirm,
  onCancel,
}: ConfirmOptions & { open: boolean; busy?: boolean; onConfirm: () => unknown; onCancel: () => void }) {
  const [settling, setSettling] = useState(false);
  const locked = !!busy || settling;
  const confirm = () => {
    const result = onConfirm();
    if (result && typeof (result as Promise<unknown>).then === "function") {
      setSettling(true);
      (result as Promise<unknown>).finally(() => setSettling(false)).catch(() => undefined);
    }
  };
  const close = () => !locked && onCancel();
  return (
    <Dialog
      open={open}
      onClose={close}
      title={title}
      description={description}
      variant="sheet"
      size="sm"
      footer={
        <>
          <Button variant="secondary" onClick={close} disabled={locked}>
            {cancelLabel}
          </Button>
          <Button variant={tone === "danger" ? "danger" : "primary"} onClick={confirm} loading={locked}>
            {confirmLabel}
          </Button>
        </>
      }
    />
  );
}

type Confirm = (options: ConfirmOptions) => Promise<boolean>;
const ConfirmContext = createContext<Confirm>(() => Promise.resolve(false));

// Gives pages confirm(options) → true or false; asking again while one is open answers the
// earlier question false.
export function ConfirmProvider({ children }: { children: ReactNode }) {
  const [asked, setAsked] = useState<{ options: ConfirmOptions; answer: (yes: boolean) => void } | null>(null);
  const current = useRef(asked);
  current.current = asked;
  const confirm = useCallback<Confirm>(
    (options) =>
      new Promise<boolean>((resolve) => {
        current.current?.answer(false);
        setAsked({ options, answer: resolve });
      }),
    [],
  );
  const settle = (yes: boolean) => {
    asked?.answer(yes);
    setAsked(null);
  };
  return (
    <ConfirmContext.Provider value={confirm}>
      {children}
      {asked && <ConfirmDialog open {...asked.options} onConfirm={() => settle(true)} onCancel={() => settle(false)} />}
    </ConfirmContext.Provider>
  );
}

export const useConfirm = () => useContext(ConfirmContext);
