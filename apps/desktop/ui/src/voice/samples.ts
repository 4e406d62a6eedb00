// Voice samples: the catalogue per language, the addresses of samples and the one player that
// lets the user hear a voice before choosing it.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import type { CatalogVoice } from "../api/records";
import type { Voice } from "../api/voice";
import { inDesktopShell, nativeCommands } from "../runtime/bridge";
import type { VoiceAccount, VoiceSession } from "./account";

export type { CatalogVoice };

// Page-wide: catalogues by user and language, sample addresses by voice and language.
const catalogues = new Map<string, CatalogVoice[]>();
const sampleUrls = new Map<string, string>();

// Portugal's Portuguese keeps its region; every other language its primary subtag.
export function catalogueLanguage(lang: string): string {
  return lang.toLowerCase() === "pt-pt" ? "pt-PT" : (lang.split("-")[0] ?? "").toLowerCase();
}

export function cachedCatalogueVoice(key: string): CatalogVoice | undefined {
  for (const list of catalogues.values()) {
    const found = list.find((v) => v.key === key);
    if (found) return found;
  }
  return undefined;
}

export function useVoiceBank(account: VoiceAccount, lang: string): { bank: CatalogVoice[]; loading: boolean } {
  const userId = account.user?.id ?? "";
  const language = lang ? catalogueLanguage(lang) : "";
  const key = `${userId}|${language}`;
  const [, setVersion] = useState(0);
  const [loading, setLoading] = useState(false);
  const web = userId && language ? account.session.web() : null;
  const known = catalogues.get(key);
  useEffect(() => {
    if (!web || catalogues.has(key)) return;
    let live = true;
    setLoading(true);
    web
      .voiceCatalog(language)
      .catch(() => [])
      .then((list) => {
        catalogues.set(key, list);
        if (!live) return;
        setLoading(false);
        setVersion((v) => v + 1);
      });
    return () => void (live = false);
    // The client is made anew on each render; the key says when a new catalogue is due.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, !!web]);
  return { bank: web ? (known ?? []) : [], loading: !!web && !known && loading };
}

export type SampleItem = { kind: "own"; voice: Voice } | { kind: "bank"; voice: CatalogVoice; lang: string };

export const sampleKey = (item: SampleItem) =>
  item.kind === "own" ? `own:${item.voice.id}` : `bank:${item.voice.key}|${item.lang}`;

export type SampleState = { playing: string | null; loading: string | null; missing: ReadonlySet<string> };

type Playable = Pick<HTMLAudioElement, "play" | "pause" | "addEventListener">;
export type SampleDeps = {
  session: Pick<VoiceSession, "voiceRecordingUrl" | "web">;
  audio: (url: string) => Playable;
  hold: (on: boolean) => void;
};

// How many samples play in this page; the native side keeps translation audio quiet meanwhile.
let previewCount = 0;
export function changePreviewCount(delta: number, hold: (on: boolean) => void) {
  const was = previewCount > 0;
  previewCount = Math.max(0, previewCount + delta);
  if (was !== previewCount > 0) hold(previewCount > 0);
}

const nativeHold = (on: boolean) => {
  if (inDesktopShell) nativeCommands.setPreviewHold(on).catch(() => undefined);
};

export class SamplePlayer {
  private state: SampleState = { playing: null, loading: null, missing: new Set() };
  private readonly listeners = new Set<() => void>();
  private request = 0;
  private current: { audio: Playable; counted: boolean } | null = null;

  constructor(private readonly deps: SampleDeps) {}

  get = () => this.state;
  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
  private set(patch: Partial<SampleState>) {
    this.state = { ...this.state, ...patch };
    this.listeners.forEach((l) => l());
  }

  private release() {
    const current = this.current;
    this.current = null;
    if (!current) return;
    current.audio.pause();
    if (current.counted) changePreviewCount(-1, this.deps.hold);
  }

  stop = () => {
    this.request++;
    this.release();
    this.set({ playing: null, loading: null });
  };

  toggle = (key: string, item: SampleItem) => {
    if (this.state.playing === key || this.state.loading === key) return this.stop();
    this.release();
    const request = ++this.request;
    this.set({ playing: null, loading: key });
    void this.address(item).then((url) => {
      if (request !== this.request) return;
      const missing = new Set(this.state.missing);
      if (!url) {
        missing.add(key);
        return this.set({ loading: null, missing });
      }
      missing.delete(key);
      this.set({ loading: null, missing });
      this.play(key, url, request);
    });
  };

  private async address(item: SampleItem): Promise<string | null> {
    if (item.kind === "own") return this.deps.session.voiceRecordingUrl(item.voice.id).catch(() => null);
    if (item.voice.sampleUrl) return item.voice.sampleUrl;
    const cacheKey = `${item.voice.key}|${item.lang}`;
    const cached = sampleUrls.get(cacheKey);
    if (cached) return cached;
    const url = await this.deps.session
      .web()
      ?.voiceSample(item.voice.key, item.lang)
      .catch(() => null);
    if (url) sampleUrls.set(cacheKey, url);
    return url ?? null;
  }

  private play(key: string, url: string, request: number) {
    const audio = this.deps.audio(url);
    const current = { audio, counted: false };
    this.current = current;
    const finish = () => {
      if (this.current !== current) return;
      this.release();
      this.set({ playing: null });
    };
    audio.addEventListener("playing", () => {
      if (this.current !== current || current.counted) return;
      current.counted = true;
      changePreviewCount(1, this.deps.hold);
    });
    audio.addEventListener("ended", finish);
    audio.addEventListener("error", finish);
    this.set({ playing: key });
    audio.play().catch(() => request === this.request && finish());
  }
}

export function useSamplePlayer(account: VoiceAccount) {
  const session = account.session;
  const player = useMemo(
    () => new SamplePlayer({ session, audio: (url) => new Audio(url), hold: nativeHold }),
    [session],
  );
  useEffect(() => player.stop, [player]);
  const state = useSyncExternalStore(player.subscribe, player.get);
  return { ...state, toggle: player.toggle, stop: player.stop };
}
