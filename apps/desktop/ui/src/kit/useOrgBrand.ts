// The signed-in user's organisation brand and features, shared between windows through the
// cache. Takes the slice of the application context it needs, so any context that has these
// members can drive it.
import { useEffect, useState } from "react";
import { inDesktopShell } from "../runtime/bridge";
import { currentWindow } from "../runtime/window";
import {
  pageStorage,
  swrInvalidateAll,
  swrIsFresh,
  swrKey,
  swrOrgOf,
  swrPublish,
  swrPurge,
  swrRead,
  swrSetOrg,
  swrSubscribe,
  swrTryLock,
  swrUnlock,
  SWR_ALL,
  SWR_PREFIX,
} from "../settings/cache";
import type { OrgBrand } from "./brand";

export type OrgFeatures = { aiAvatar: boolean } & Record<string, unknown>;
export type OrgContextAnswer = { orgId?: string | null; brand?: OrgBrand | null; features?: OrgFeatures | null };

export type BrandApp = {
  ready: boolean;
  userId: string | null | undefined;
  backend?: {
    getOrgContext?: () => Promise<OrgContextAnswer>;
    getOrgBrand?: (orgId: string) => Promise<OrgBrand | null>;
  } | null;
  webBaseUrl?: string | null;
};

export const BRAND_STORAGE_KEY = "vq-org-brand";
const REFRESH_MS = 300_000;
const FRESH_MS = 270_000;
const DEMO_BRAND: OrgBrand = { name: "Demo", icon: "", accent: "#4365b9", hideTolvera: true };

function query(name: string) {
  return typeof location === "undefined" ? null : new URLSearchParams(location.search).get(name);
}

function storedBrand(userId: string): OrgBrand | null {
  try {
    const parsed = JSON.parse(pageStorage()?.getItem(BRAND_STORAGE_KEY) ?? "null") as {
      userId?: unknown;
      brand?: OrgBrand;
    } | null;
    return parsed && parsed.userId === userId && parsed.brand ? parsed.brand : null;
  } catch {
    return null;
  }
}

function shownBrand(userId: string): OrgBrand | null {
  const storage = pageStorage();
  const record = swrRead<OrgBrand | null>(storage, swrKey({ userId, orgId: swrOrgOf(storage, userId) }, "brand"));
  return record ? record.v : storedBrand(userId);
}

async function refreshBrand(app: BrandApp, userId: string) {
  const storage = pageStorage();
  const scope = { userId, orgId: swrOrgOf(storage, userId) };
  const now = Date.now();
  if (
    swrIsFresh(swrRead(storage, swrKey(scope, "brand")), FRESH_MS, now) &&
    swrRead(storage, swrKey(scope, "features"))
  )
    return;
  const lockKey = `${SWR_PREFIX}${userId}|@brand-fetch`;
  if (!swrTryLock(storage, lockKey, now)) return;
  try {
    let answer: OrgContextAnswer;
    if (app.backend?.getOrgContext) answer = await app.backend.getOrgContext();
    else if (app.backend?.getOrgBrand)
      answer = { orgId: scope.orgId, brand: await app.backend.getOrgBrand(scope.orgId) };
    else return;
    const orgId = answer.orgId ?? "";
    if (swrSetOrg(storage, userId, orgId)) swrInvalidateAll();
    const next = { userId, orgId };
    if (answer.features) swrPublish(swrKey(next, "features"), answer.features);
    swrPublish(swrKey(next, "brand"), answer.brand ?? null);
    try {
      storage?.setItem(BRAND_STORAGE_KEY, JSON.stringify({ userId, brand: answer.brand ?? null }));
    } catch {
      // the cache record is enough
    }
  } catch {
    // a background refresh fails silently
  } finally {
    swrUnlock(storage, lockKey);
  }
}

export function useOrgBrand(app: BrandApp): OrgBrand | null {
  const [brand, setBrand] = useState<OrgBrand | null>(() => (!inDesktopShell && query("brand") ? DEMO_BRAND : null));
  const { ready, userId, backend, webBaseUrl } = app;
  useEffect(() => {
    if (!inDesktopShell) return;
    if (ready && !userId) {
      try {
        pageStorage()?.removeItem(BRAND_STORAGE_KEY);
      } catch {
        // nothing stored
      }
      if (swrPurge(pageStorage()) > 0) swrInvalidateAll();
      setBrand(null);
      return;
    }
    if (!userId) return;
    setBrand(shownBrand(userId));
    const stop = swrSubscribe((key) => {
      if (key === SWR_ALL || key.endsWith("|brand")) setBrand(shownBrand(userId));
    });
    if (!backend || !webBaseUrl) return stop;
    const source = { ready, userId, backend, webBaseUrl };
    void refreshBrand(source, userId);
    const timer = window.setInterval(() => void refreshBrand(source, userId), REFRESH_MS);
    const focus = currentWindow.onFocusChanged((focused) => focused && void refreshBrand(source, userId));
    return () => {
      stop();
      window.clearInterval(timer);
      focus.then((f) => f()).catch(() => undefined);
    };
    // The backend object is stable for a signed-in user.
  }, [ready, userId, backend, webBaseUrl]);
  return brand;
}

function readFeatures(userId: string | null | undefined): OrgFeatures {
  if (!inDesktopShell && query("face") === "1") return { aiAvatar: true };
  if (!userId) return { aiAvatar: false };
  const storage = pageStorage();
  const record = swrRead<OrgFeatures>(storage, swrKey({ userId, orgId: swrOrgOf(storage, userId) }, "features"));
  return record?.v && typeof record.v === "object" ? record.v : { aiAvatar: false };
}

export function useOrgFeatures(app: BrandApp): OrgFeatures {
  const { userId } = app;
  const [features, setFeatures] = useState(() => readFeatures(userId));
  useEffect(() => {
    setFeatures(readFeatures(userId));
    return swrSubscribe(() => setFeatures(readFeatures(userId)));
  }, [userId]);
  return features;
}
