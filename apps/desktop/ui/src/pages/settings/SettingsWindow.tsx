// The settings window: a header with the brand and version over the scrolling settings body.
import { useEffect, useMemo } from "react";
import { useApp } from "../../auth/useApp";
import { translate as t } from "../../i18n/translate";
import { useSystemLocale } from "../../i18n/useSystemLocale";
import { applyBrand, brandName, ConfirmProvider, LogoMark, PRODUCT_NAME, useOrgBrand, type OrgBrand } from "../../kit";
import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import { currentWindow } from "../../runtime/window";
import { useSettings } from "../../settings/useSettings";
import { useEngineShell } from "../../state/useEngine";
import { escapeHides } from "./body";
import { useAppVersion, useMinutes } from "./hooks";
import { SettingsBody } from "./SettingsBody";

const LOGO = 34;

function BrandLogo({ brand }: { brand: OrgBrand | null }) {
  const radius = Math.round(LOGO * 0.28);
  if (brand?.icon) return <img src={brand.icon} alt="" width={LOGO} height={LOGO} style={{ borderRadius: radius }} />;
  return (
    <span
      className="inline-flex items-center justify-center bg-surface"
      style={{ width: LOGO, height: LOGO, borderRadius: radius }}
    >
      <LogoMark size={Math.round(LOGO * 0.56)} />
    </span>
  );
}

// Escape that no control used hides the window; controls that use it cancel its default.
function useEscapeHides() {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const target = e.target instanceof Element ? e.target.tagName : undefined;
      if (escapeHides({ key: e.key, defaultPrevented: e.defaultPrevented, targetTag: target }) && inDesktopShell) {
        void nativeCommands.hideSettings().catch(() => undefined);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}

export function SettingsWindow() {
  const store = useSettings();
  const system = useSystemLocale(store.settings.uiLocale);
  const engine = useEngineShell();
  const app = useApp();
  const userId = app.user?.id;
  // One client per user and address, so the brand is not fetched again on every render.
  // The session builds the client from both, so they are its key though unread here.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const web = useMemo(() => app.session.web(), [app.session, userId, app.webUrl]);
  const brand = useOrgBrand({ ready: app.ready, userId, backend: web, webBaseUrl: app.webUrl });
  const minutes = useMinutes(app, engine);
  const version = useAppVersion();
  useEscapeHides();

  const title = t("settings.title");
  useEffect(() => {
    applyBrand(
      brand,
      title,
      inDesktopShell ? (text) => void currentWindow.setTitle(text).catch(() => undefined) : undefined,
    );
  }, [brand, title]);

  return (
    <ConfirmProvider>
      <div className="flex h-full flex-col">
        <header className="flex items-center gap-3 px-6 py-4">
          <BrandLogo brand={brand} />
          <div>
            <h1 className="font-head text-h2 text-ink">{title}</h1>
            <p className="text-caption text-muted" data-testid="app-line">
              {t("app.title").replace(PRODUCT_NAME, brandName(brand))} · {t("app.version", { version })}
            </p>
          </div>
        </header>
        <main className="min-h-0 flex-1 overflow-y-auto px-6 pb-6">
          <SettingsBody
            settings={store.settings}
            update={store.update}
            loaded={store.loaded}
            warnings={store.warnings}
            engine={engine}
            app={app}
            minutes={minutes}
            brand={brand}
            system={system}
            version={version}
          />
        </main>
      </div>
    </ConfirmProvider>
  );
}
