// Step 5: how to pick the virtual microphone in the calling program.
import { useEffect, useState, type ReactNode } from "react";
import { Flag, langShortLabel } from "../../i18n";
import { Button } from "../../kit";
import { nativeCommands } from "../../runtime/bridge";
import { bold, type T } from "./common";
import { isOwnMicName, pictureInitials } from "./wizard";

export type CallStepProps = {
  vmicName: string;
  phones: string;
  mine: string;
  target: string;
  user: { name: string | null; email: string | null };
  t: T;
};

export function CallStep({ vmicName, phones, mine, target, user, t }: CallStepProps) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2_000);
    return () => clearTimeout(timer);
  }, [copied]);
  const own = isOwnMicName(vmicName);
  const copy = () =>
    void nativeCommands.copyText(vmicName).then(
      () => setCopied(true),
      () => undefined,
    );
  return (
    <ol className="space-y-4" data-testid="onb-call">
      <Item n={1}>{t("onb.call.1")}</Item>
      <Item n={2}>
        <p>{own ? bold(t("onb.call.2", { name: "\u0001" }), vmicName) : t("onb.call.2.generic")}</p>
        <p className="text-caption text-muted">{t("onb.call.2.note")}</p>
        {own && (
          <div className="mt-1 flex flex-wrap items-center gap-2">
            <code className="rounded-sm bg-surface-3 px-2 py-0.5 text-caption">{vmicName}</code>
            <Button size="sm" variant="secondary" onClick={copy} data-testid="onb-copy">
              {copied ? t("onb.call.copied") : t("onb.call.copy")}
            </Button>
          </div>
        )}
        <div
          className="mt-2 space-y-1 rounded-lg border border-line p-3 text-caption"
          aria-label={t("onb.call.mini.title")}
        >
          <p className="font-head text-muted">{t("onb.call.mini.title")}</p>
          <p>
            {t("audio.mic")}: <strong>{own ? vmicName : t("onb.sound.vmic")}</strong>
          </p>
          <p className="truncate">
            {t("onb.call.mini.spk")} — {phones}
          </p>
        </div>
      </Item>
      <Item n={3}>
        <p>{bold(t("onb.call.3", { go: "\u0001" }), t("bar.on.short"))}</p>
        <div className="mt-2 inline-flex items-center gap-2 rounded-pill bg-black px-3 py-1.5 text-caption text-white ring-1 ring-line-strong">
          <span className="flex h-6 w-6 items-center justify-center rounded-pill bg-surface-3 text-micro text-ink">
            {pictureInitials(user.name, user.email)}
          </span>
          <span className="rounded-pill bg-accent px-2 py-0.5 text-black">{t("bar.on.short")}</span>
          <Flag lang={mine} size={14} />
          {langShortLabel(mine, target)}
          <span aria-hidden className="inline-block rtl:rotate-180">
            →
          </span>
          <Flag lang={target} size={14} />
          {langShortLabel(target, mine)}
        </div>
      </Item>
    </ol>
  );
}

function Item({ n, children }: { n: number; children: ReactNode }) {
  return (
    <li className="flex gap-3 text-body text-ink">
      <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-pill bg-accent-soft text-caption text-accent-ink">
        {n}
      </span>
      <div className="min-w-0 flex-1">{children}</div>
    </li>
  );
}
