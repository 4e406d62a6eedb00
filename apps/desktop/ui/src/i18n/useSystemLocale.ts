import { useEffect, useReducer, useState } from "react";
import { inDesktopShell, nativeCommands } from "../runtime/bridge";
import { applyUiLocale, effectiveUiLocale, isUiLocale, onUiLocaleChange, pickUiLocale, type UiLocale } from "./locales";

export type SystemLocale = {
  tags: string[];
  lang: string;
  platform: string;
  systemLocale: UiLocale;
  locale: UiLocale;
  manual: boolean;
};

type AppInfo = { systemLocale?: unknown; systemLang?: unknown; platform?: unknown };

function browserTags(): string[] {
  if (typeof navigator === "undefined") return [];
  if (Array.isArray(navigator.languages) && navigator.languages.length) return [...navigator.languages];
  return navigator.language ? [navigator.language] : [];
}

function primaryOf(tag: string | undefined): string {
  return (tag ?? "").trim().split(/[-_]/, 1)[0].toLowerCase();
}

export type SystemFacts = { tags: string[]; lang: string; platform: string };

// Before app_info: the address's locale query, then the browser's languages.
export function systemFromBrowser(localeQuery: string | null, browser: string[], userAgent: string): SystemFacts {
  const tags = [...(localeQuery ? [localeQuery] : []), ...browser];
  const ua = userAgent.toLowerCase();
  const platform = ua.includes("mac") ? "macos" : ua.includes("linux") ? "linux" : "windows";
  return { tags, lang: primaryOf(tags[0]), platform };
}

// After app_info: the system's locale first, its speech language, its platform.
export function systemFromAppInfo(info: AppInfo, browser: string[], before: SystemFacts): SystemFacts {
  const systemLocale = typeof info.systemLocale === "string" ? info.systemLocale : "";
  const tags = [...(systemLocale ? [systemLocale] : []), ...browser];
  const systemLang = typeof info.systemLang === "string" ? info.systemLang : "";
  const platform = typeof info.platform === "string" && info.platform ? info.platform : before.platform;
  return { tags, lang: systemLang || primaryOf(systemLocale), platform };
}

function initialSystem(): SystemFacts {
  const query = typeof location === "undefined" ? null : new URLSearchParams(location.search).get("locale");
  return systemFromBrowser(query, browserTags(), typeof navigator === "undefined" ? "" : navigator.userAgent);
}

// Asked once per page: every view of it that follows the locale shares the answer.
let appInfoOnce: Promise<AppInfo | null> | null = null;
const appInfo = () =>
  (appInfoOnce ??= nativeCommands.appInfo<AppInfo>().then(
    (info) => (info && typeof info === "object" ? info : null),
    () => null,
  ));

// The page's interface locale, given the user's setting; applied on every render so the
// document's language and direction follow at once.
export function useSystemLocale(uiLocale: unknown): SystemLocale {
  const [system, setSystem] = useState(initialSystem);
  const [, rerender] = useReducer((n: number) => n + 1, 0);

  useEffect(() => {
    if (!inDesktopShell) return;
    let live = true;
    void appInfo().then(
      (info) => live && info && setSystem((before) => systemFromAppInfo(info, browserTags(), before)),
    );
    return () => {
      live = false;
    };
  }, []);

  // A table that arrives after the switch re-renders the page in the new locale.
  useEffect(() => onUiLocaleChange(() => rerender()), []);

  const locale = effectiveUiLocale(uiLocale, system.tags);
  applyUiLocale(locale);
  return {
    tags: system.tags,
    lang: system.lang,
    platform: system.platform,
    systemLocale: pickUiLocale(system.tags),
    locale,
    manual: isUiLocale(uiLocale),
  };
}
