// The version, and checking for and installing updates.
import { translate as t } from "../../i18n/translate";
import { Button, Progress, Row, Section, Spinner } from "../../kit";
import type { UpdaterHook } from "./hooks";
import { aboutDetail, updateBarPercent, updateErrorText, updateStatusText, type Text } from "./updater";
import { RefreshIcon } from "../../kit/icons";

const say = (text: Text | null) => (text ? t(text.key, text.params) : undefined);

export function AboutSection({
  u,
  version,
  translating,
  compact,
}: {
  u: UpdaterHook;
  version: string;
  translating: boolean;
  compact: boolean;
}) {
  const detail = say(aboutDetail(u));
  return (
    <Section title={t("update.about")} density={compact ? "compact" : "normal"}>
      <Row
        label={t("update.version")}
        detail={detail && <span data-testid="about-detail">{detail}</span>}
        value={<span data-testid="version">{version}</span>}
      >
        {u.available ? (
          <Button
            data-testid="update-now"
            size="sm"
            icon={u.installing ? <Spinner /> : undefined}
            disabled={u.installing || translating}
            title={translating ? t("update.whileOn") : undefined}
            onClick={() => void u.install()}
          >
            {t("update.now")}
          </Button>
        ) : (
          <Button
            data-testid="update-check"
            size="sm"
            variant="secondary"
            icon={u.checking ? <Spinner /> : undefined}
            disabled={u.checking}
            onClick={() => void u.check()}
          >
            {t(u.checking ? "update.checking" : "update.check")}
          </Button>
        )}
      </Row>
    </Section>
  );
}

// The island's notice of an available update.
export function UpdateBanner({ u, onLater }: { u: UpdaterHook; onLater: () => void }) {
  if (!u.available) return null;
  const status = say(updateStatusText(u.progress));
  return (
    <div className="flex items-start gap-3 rounded-md bg-surface-2 p-3" data-testid="update-banner">
      <RefreshIcon className="mt-0.5 shrink-0 text-accent" />
      <div className="min-w-0 flex-1 space-y-1">
        <p className="text-body text-ink">{t("update.available", { version: u.available.version })}</p>
        <p className="text-caption text-muted">{u.installing ? status : t("update.available.detail")}</p>
        {u.installing && <Progress value={updateBarPercent(u.progress) / 100} label={status} />}
        {u.error && <p className="text-caption text-danger">{say(updateErrorText(u.error))}</p>}
      </div>
      {!u.installing && (
        <div className="flex gap-2">
          <Button size="sm" variant="ghost" onClick={onLater}>
            {t("update.later")}
          </Button>
          <Button size="sm" onClick={() => void u.install()}>
            {t("update.now")}
          </Button>
        </div>
      )}
    </div>
  );
}
