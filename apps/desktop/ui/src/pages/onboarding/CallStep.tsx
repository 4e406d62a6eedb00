// Step 5: how to pick the virtual microphone in the calling program.
import { useEffect, useState, type ReactNode } from "react";
import { Flag, langShortLabel } from "../../i18n";
import { Button, Notice } from "../../kit";
import { nativeCommands } from "../../runtime/bridge";
import { bold, VirtualMicInstall, type T } from "./common";
import type { VirtualMic } from "./useDevices";
import { cableInstallMessage, isOwnMicName, pictureInitials } from "./wizard";

export type CallStepProps = {
  vmic: VirtualMic;
  phones: string;
  mine: string;
  target: string;
  user: { name: string | null; email: string | null };
  t: T;
};

export function CallStep({ vmic, phones, mine, target, user, t }: CallStepProps) {
  const vmicName = vmic.name;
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
    <div className="space-y-4" data-testid="onb-call">
      {vmic.ready === false && <MissingMic vmic={vmic} t={t} />}
      <ol className="space-y-4">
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
    </div>
  );
}

// The steps below name a microphone the calling program cannot list yet: say so first, with
// the same one press as the sound step.
function MissingMic({ vmic, t }: { vmic: VirtualMic; t: T }) {
  return (
    <Notice variant="warning" title={t("onb.sound.vmic.missing")}>
      <div className="flex items-center gap-3">
        <p className="min-w-0 flex-1 text-caption">{bold(t("onb.call.missing", { name: "\u0001" }), vmic.name)}</p>
        <div className="shrink-0">
          <VirtualMicInstall vmic={vmic} t={t} />
        </div>
      </div>
      {vmic.msg !== null && <p className="mt-1 text-caption">{cableInstallMessage(vmic.msg, t)}</p>}
    </Notice>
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
