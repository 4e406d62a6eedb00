// Who is signed in, on which plan, with how many minutes; signing in and out.
import { useState } from "react";
import type { Pod, Profile, SessionUser } from "../../auth/types";
import { currentUiLocale } from "../../i18n/locales";
import { translate as t } from "../../i18n/translate";
import { Avatar, Button, Row, Section, type OrgBrand } from "../../kit";
import { cx } from "../../kit/cx";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import type { MinutesHook } from "./hooks";
import { formatMinutesLeft, type MinutesView } from "./minutes";

export type AccountApp = {
  ready: boolean;
  busy: boolean;
  mode: "supabase" | "mock";
  user: SessionUser | null;
  profile: Profile | null;
  pods: Pod[];
  session: { signOut(): Promise<unknown>; pod(): Pod | null };
};

const capitalised = (s: string) => s.charAt(0).toLocaleUpperCase(currentUiLocale()) + s.slice(1);

export function planLabel(view: MinutesView | null, profile: Profile | null, brand: OrgBrand | null): string {
  if (brand?.name) return brand.name;
  const name = view?.balance.plan?.name || profile?.plan || "free";
  return t("account.plan", { name: capitalised(name) });
}

function MinutesText({ minutes }: { minutes: MinutesHook }) {
  const view = minutes.view;
  if (!view) return minutes.loading ? <span>{t("minutes.loading")}</span> : null;
  const tone = view.level === "empty" ? "text-danger" : view.level === "low" ? "text-warning" : undefined;
  return (
    <span data-testid="minutes-left" className={cx(tone)}>
      {view.level === "empty" ? t("minutes.empty") : t("minutes.left", { min: formatMinutesLeft(view.secondsLeft) })}
    </span>
  );
}

function renewalText(view: MinutesView | null): string | null {
  const end = view?.balance.periodEnd;
  if (!end || view?.renewsInDays === null || view?.renewsInDays === undefined) return null;
  const date = new Date(end).toLocaleDateString(currentUiLocale(), { day: "numeric", month: "long" });
  return t("account.renews", { date });
}

function SignOutRow({ busy, signOut }: { busy: boolean; signOut: () => Promise<unknown> }) {
  const [asking, setAsking] = useState(false);
  if (!asking) {
    return (
      <Row label={t("account.signOut")}>
        <Button data-testid="sign-out" size="sm" variant="secondary" disabled={busy} onClick={() => setAsking(true)}>
          {t("account.signOut.btn")}
        </Button>
      </Row>
    );
  }
  return (
    <Row label={t("account.signOut")} detail={t("account.signOut.confirm")}>
      <Button size="sm" variant="ghost" disabled={busy} onClick={() => setAsking(false)}>
        {t("account.signOut.cancel")}
      </Button>
      <Button
        data-testid="sign-out-confirm"
        size="sm"
        variant="danger"
        disabled={busy}
        onClick={() => void signOut().catch(() => undefined)}
      >
        {t("account.signOut.btn")}
      </Button>
    </Row>
  );
}

function PodRow({ app }: { app: AccountApp }) {
  if (app.pods.length === 0)
    return <Row label={t("account.pod")} detail={t("account.pod.auto.detail")} value={t("account.pod.auto")} />;
  const pod = app.session.pod();
  if (!pod) return <Row label={t("account.pod")} detail={t("account.pod.none")} value={t("account.pod.none.short")} />;
  return <Row label={t("account.pod")} detail={pod.address} value={pod.id} />;
}

export function AccountSection({
  app,
  minutes,
  brand,
  compact,
}: {
  app: AccountApp;
  minutes: MinutesHook;
  brand: OrgBrand | null;
  compact: boolean;
}) {
  if (!app.ready) return null;
  const demo = app.mode === "mock";
  const density = compact ? "compact" : "normal";
  const user = app.user;
  if (!user) {
    return (
      <Section title={t("nav.account")} note={t(demo ? "account.demo" : "account.google.hint")} density={density}>
        <Row icon={<PersonIcon />} label={t("account.notSignedIn")} detail={t("account.notSignedIn.detail")}>
          <Button
            data-testid="sign-in"
            size="sm"
            onClick={() => inDesktopShell && void nativeCommands.showLogin().catch(() => undefined)}
          >
            {t("account.signIn")}
          </Button>
        </Row>
      </Section>
    );
  }
  const name = app.profile?.displayName || user.name || user.email;
  const renews = renewalText(minutes.view);
  return (
    <Section title={t("nav.account")} note={demo ? t("account.demo") : undefined} density={density}>
      <Row
        icon={<Avatar name={name} src={user.avatarUrl} size={compact ? "sm" : "md"} />}
        label={name}
        detail={
          <span data-testid="account-detail">
            {user.email} · {planLabel(minutes.view, app.profile, brand)}
            {(minutes.view || minutes.loading) && " · "}
            <MinutesText minutes={minutes} />
            {renews && ` · ${renews}`}
          </span>
        }
      >
        <Button
          data-testid="manage"
          size="sm"
          variant="secondary"
          disabled={minutes.busy}
          onClick={() => void minutes.openBilling()}
        >
          {t("account.manage")}
        </Button>
      </Row>
      {demo && <PodRow app={app} />}
      <SignOutRow busy={app.busy} signOut={() => app.session.signOut()} />
    </Section>
  );
}

function PersonIcon() {
  return (
    <svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden>
      <circle cx="12" cy="8" r="4" />
      <path d="M4 21c0-4 4-6 8-6s8 2 8 6" />
    </svg>
  );
}
