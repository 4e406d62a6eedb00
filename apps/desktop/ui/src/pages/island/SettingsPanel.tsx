// The island's settings panel: the settings window's body in compact form, in a card below the
// island. Opening it from the tray or the island goes through native code, which answers with
// "vq://settings-panel"; the microphone chip opens it directly at the microphone. The settings
// window being shown closes it again.
import { useCallback, useEffect, useRef, useState } from "react";
import type { useApp } from "../../auth/useApp";
import { translate } from "../../i18n/translate";
import { useSystemLocale } from "../../i18n/useSystemLocale";
import { ConfirmProvider, useOrgBrand } from "../../kit";
import { inDesktopShell, nativeCommands, nativeEvents } from "../../runtime/bridge";
import type { PageSettings, SettingsChange } from "../../settings/types";
import type { EngineShell, EngineSource } from "../../state/types";
import { useAppVersion, type MinutesHook } from "../settings/hooks";
import { SettingsBody } from "../settings/SettingsBody";
import { requestAvatarPick } from "./avatarPick";
import { FOCUS_SCROLL_DELAY_MS, settingsFocusOf, takeStoredFocus } from "./settingsFocus";
import type { SurfacesModel } from "./surfaces";
import { CloseIcon } from "../../kit/icons";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);
const listen = (p: Promise<() => void>) => () => void p.then((stop) => stop()).catch(() => undefined);

// Panel and pop cards are one surface slot: opening either closes the other.
export function useSettingsPanel(x: { setOpened: (v: boolean) => void; pop: boolean; closePop: () => void }) {
  const [open, setOpen] = useState(false);
  const { setOpened, closePop } = x;
  const scroll = useRef<number | null>(null);
  const openSettingsFocus = useCallback(
    (target?: string) => {
      const plan = settingsFocusOf(target, takeStoredFocus(window.localStorage));
      if (plan.kind === "avatar") return requestAvatarPick();
      closePop();
      setOpened(true);
      setOpen(true);
      if (inDesktopShell) quiet(nativeCommands.hideSettings());
      if (scroll.current !== null) window.clearTimeout(scroll.current);
      scroll.current = null;
      const id = plan.scrollTo;
      if (id)
        scroll.current = window.setTimeout(() => {
          scroll.current = null;
          document.getElementById(id)?.scrollIntoView({ block: "start" });
        }, FOCUS_SCROLL_DELAY_MS);
    },
    [setOpened, closePop],
  );
  useEffect(() => () => void (scroll.current !== null && window.clearTimeout(scroll.current)), []);
  useEffect(() => {
    if (!inDesktopShell) return;
    const stopPanel = listen(nativeEvents.onSettingsPanel(() => openSettingsFocus()));
    const stopShown = listen(
      nativeEvents.onSettingsShown(() => {
        closePop();
        setOpen(false);
      }),
    );
    return () => (stopPanel(), stopShown());
  }, [openSettingsFocus, closePop]);
  useEffect(() => {
    if (x.pop) setOpen(false);
  }, [x.pop]);
  return { open, close: () => setOpen(false), openSettingsFocus };
}

type Props = {
  settings: PageSettings;
  update: (change: SettingsChange) => void;
  loaded: boolean;
  warnings: string[];
  engine: EngineShell & { source: EngineSource };
  app: ReturnType<typeof useApp>;
  minutes: MinutesHook;
  web: SurfacesModel["world"]["web"];
  onClose: () => void;
  onTour: () => void;
};

export function SettingsPanel(p: Props) {
  const { app } = p;
  const system = useSystemLocale(p.settings.uiLocale);
  const brand = useOrgBrand({ ready: app.ready, userId: app.user?.id, backend: p.web, webBaseUrl: app.webUrl });
  const version = useAppVersion();
  return (
    <ConfirmProvider>
      <div
        data-pop-card
        data-settings-panel
        className="mx-auto flex w-[660px] max-w-full flex-col gap-2 rounded-[20px] bg-surface p-3 text-ink"
      >
        <div className="flex items-center gap-2">
          <h2 className="text-caption font-semibold">{translate("bar.settings.panel")}</h2>
          <span className="ml-auto" />
          <button
            type="button"
            data-settings-close
            className="text-caption text-ink-2"
            title={translate("bar.settings.close")}
            onClick={p.onClose}
          >
            <CloseIcon />
          </button>
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto overflow-x-hidden">
          <SettingsBody
            settings={p.settings}
            update={p.update}
            loaded={p.loaded}
            warnings={p.warnings}
            engine={p.engine}
            app={app}
            minutes={p.minutes}
            brand={brand}
            system={system}
            version={version}
            compact
            onTour={p.onTour}
          />
        </div>
      </div>
    </ConfirmProvider>
  );
}
