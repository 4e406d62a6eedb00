import { describe, expect, it } from "vitest";
import {
  aboutDetail,
  updateBarPercent,
  updateErrorText,
  UpdaterModel,
  updatePercent,
  updateStatusText,
  type UpdateProgress,
  type UpdaterPort,
} from "../../../src/pages/settings/updater";

describe("progress and texts", () => {
  it.each<[UpdateProgress | null, number | null, number, string, number | undefined]>([
    [{ stage: "download", downloaded: 512, total: 1024 }, 50, 50, "update.downloading", 50],
    [{ stage: "download", downloaded: 512 }, null, 8, "update.downloading", 0],
    [{ stage: "download", downloaded: 5000, total: 1024 }, 100, 100, "update.downloading", 100],
    [{ stage: "install" }, null, 100, "update.installing", undefined],
    [{ stage: "restart" }, null, 100, "update.restarting", undefined],
    [null, null, 8, "update.downloading", 0],
  ])("%j", (progress, pct, bar, key, shownPct) => {
    expect(updatePercent(progress)).toBe(pct);
    expect(updateBarPercent(progress)).toBe(bar);
    expect(updateStatusText(progress)).toEqual({
      key,
      ...(shownPct === undefined ? {} : { params: { pct: shownPct } }),
    });
  });

  it.each([
    ["refused: translation_on", "update.whileOn", "update.whileOn"],
    ["signature mismatch", "update.failed", "update.checkError"],
    ["command update_check is not available in this build", "update.failed", "update.checkError"],
  ])("error %j", (error, banner, about) => {
    expect(updateErrorText(error).key).toBe(banner);
    const state = {
      available: null,
      checking: false,
      upToDate: false,
      installing: false,
      progress: null,
      error,
      updateAuto: false,
    };
    expect(aboutDetail(state)?.key).toBe(about);
  });
});

function fixture(
  answers: { check?: () => Promise<unknown>; install?: () => Promise<unknown>; updateAuto?: boolean } = {},
) {
  const calls = { check: 0, install: 0 };
  let progress: (p: UpdateProgress) => void = () => undefined;
  const port: UpdaterPort = {
    inShell: true,
    updateCheck: () => (calls.check++, answers.check ? answers.check() : Promise.resolve(null)),
    updateInstall: () => (calls.install++, answers.install ? answers.install() : new Promise(() => undefined)),
    appInfo: () => Promise.resolve({ updateAuto: answers.updateAuto ?? false }),
    onProgress: (cb) => ((progress = cb), Promise.resolve(() => undefined)),
    setTimeout: () => 0,
    clearTimeout: () => undefined,
  };
  const model = new UpdaterModel(port);
  model.start();
  const flush = () => new Promise((r) => setTimeout(r, 0));
  return { model, calls, flush, progress: (p: UpdateProgress) => progress(p) };
}

describe("UpdaterModel", () => {
  it("ignores a second check while one runs", async () => {
    let release: (v: unknown) => void = () => undefined;
    const f = fixture({ check: () => new Promise((r) => (release = r)) });
    void f.model.check();
    void f.model.check();
    expect(f.calls.check).toBe(1);
    release(null);
    await f.flush();
    expect(f.model.get()).toMatchObject({ checking: false, upToDate: true, available: null });
  });

  it("with automatic updates, installs a find made while translating right after the stop", async () => {
    const f = fixture({ updateAuto: true, check: () => Promise.resolve({ version: "9.9.9" }) });
    await f.flush();
    f.model.setTranslating(true);
    await f.model.check();
    expect(f.calls.install).toBe(0);
    f.model.setTranslating(false);
    expect(f.calls.install).toBe(1);
    expect(f.model.get().installing).toBe(true);
  });

  it("keeps the last progress while installing and clears it on failure, without retrying by itself", async () => {
    const f = fixture({
      updateAuto: true,
      check: () => Promise.resolve({ version: "2.0.0" }),
      install: () => Promise.reject("translation_on"),
    });
    await f.flush();
    f.progress({ stage: "download", downloaded: 1, total: 2 });
    await f.model.check();
    await f.flush();
    expect(f.calls.install).toBe(1);
    expect(f.model.get()).toMatchObject({ installing: false, progress: null, error: "translation_on" });
    expect(aboutDetail(f.model.get())?.key).toBe("update.whileOn");
  });

  it("stores a check failure as the error", async () => {
    const f = fixture({ check: () => Promise.reject("command update_check is not available in this build") });
    await f.model.check();
    expect(f.model.get().error).toBe("command update_check is not available in this build");
    expect(aboutDetail(f.model.get())).toEqual({ key: "update.checkError" });
  });
});
