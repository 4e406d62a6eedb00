// The page foundations in Debian's Chromium: two windows of one profile sharing the cache
// through the storage event, and the document direction following the interface locale.
import { resolve } from "node:path";
import { build } from "esbuild";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { launchChromium, serveBundle, type ServedPages } from "./served";

const UI = resolve(__dirname, "../..");

let served: ServedPages;
let origin = "";
let browser: Browser;
// Generous: the machine may be busy; a poll ends as soon as the condition holds.
const WAIT = { timeout: 20_000 };

beforeAll(async () => {
  const out = await build({
    stdin: {
      contents: `
        import * as cache from "./src/settings/cache";
        import * as i18n from "./src/i18n/locales";
        import * as texts from "./src/i18n/translate";
        import * as React from "react";
        import { createRoot } from "react-dom/client";
        import { LangList } from "./src/kit/LangPick";
        import { CodeForm, Segmented } from "./src/kit";
        import { useSettings } from "./src/settings/useSettings";
        window.t = { cache, i18n, texts, React, createRoot, LangList, CodeForm, Segmented, useSettings };`,
      resolveDir: UI,
      loader: "tsx",
    },
    loader: { ".svg": "dataurl" },
    jsx: "automatic",
    bundle: true,
    write: false,
    format: "iife",
    // Tables other than the two bundled ones are fetched by Vite's glob; none exist here.
    define: { "import.meta.glob": "__noGlob" },
    banner: { js: "var __noGlob = () => ({});" },
  });
  served = await serveBundle(out.outputFiles[0].text, '<body><p id="x">x</p><div id="root"></div>');
  origin = served.origin;
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  served?.close();
});

// A failed check must not leave its windows open beside the next test's.
afterEach(async () => {
  for (const context of browser.contexts()) await context.close();
});

// An in-page stand-in for the desktop shell's host object: records every invocation and
// answers settings commands the way native code does.
const fakeHost = () => {
  const w = window as any;
  w.calls = [];
  w.handlers = new Map();
  const stored = { uiLocale: "", barOpacity: 85, micAgc: true };
  w.__TOLVERA_HOST__ = {
    label: "main",
    invoke: (cmd: string, args: any) => {
      w.calls.push([cmd, args]);
      if (cmd === "get_settings") return Promise.resolve({ ...stored });
      if (cmd === "save_settings_patch") return Promise.resolve(Object.assign(stored, args.patch) && { ...stored });
      if (cmd === "check_devices") return Promise.resolve(["warn.pttNoKeys"]);
      return Promise.reject("unknown");
    },
    listen: (event: string, handler: any) => (w.handlers.set(event, handler), Promise.resolve(1)),
    unlisten: () => Promise.resolve(),
    emit: () => Promise.resolve(),
    emitTo: () => Promise.resolve(),
  };
};

async function openIn(context: BrowserContext, withHost = false): Promise<Page> {
  const page = await context.newPage();
  if (withHost) await page.addInitScript(fakeHost);
  await page.goto(`${origin}/`);
  await page.waitForFunction(() => (window as any).t !== undefined);
  return page;
}

describe("shared cache between windows", () => {
  it("tells the other window which entry changed, and the writer too", async () => {
    const context = await browser.newContext();
    const [a, b] = [await openIn(context), await openIn(context)];
    for (const page of [a, b]) {
      await page.evaluate(() => {
        const w = window as any;
        w.heard = [];
        w.t.cache.swrSubscribe((key: string) => w.heard.push(key));
      });
    }
    const key = "vq.swr.v1|u1|-|profile";
    await a.evaluate((k) => (window as any).t.cache.swrPublish(k, { name: "Ana" }, 1234), key);
    await expect.poll(() => b.evaluate(() => (window as any).heard), WAIT).toEqual([key]);
    expect(await a.evaluate(() => (window as any).heard)).toEqual([key]);
    expect(await b.evaluate((k) => (window as any).t.cache.swrRead(localStorage, k), key)).toEqual({
      v: { name: "Ana" },
      at: 1234,
    });
    // Storage that is not the cache's is not passed on.
    await a.evaluate(() => localStorage.setItem("vq-agenda-view", "week"));
    await a.evaluate((k) => (window as any).t.cache.swrPublish(k, 2, 1), `${key}2`);
    await expect.poll(() => b.evaluate(() => (window as any).heard), WAIT).toEqual([key, `${key}2`]);
    await context.close();
  });
});

describe("document direction", () => {
  it("lays Arabic out right to left and every other locale left to right", async () => {
    const context = await browser.newContext();
    const page = await openIn(context);
    const layout = (locale: string) =>
      page.evaluate((l) => {
        const t = (window as any).t;
        t.i18n.applyUiLocale(l);
        return [
          document.documentElement.lang,
          getComputedStyle(document.getElementById("x")!).direction,
          t.texts.translate("bar.off"),
        ];
      }, locale);
    expect(await layout("ar")).toEqual(["ar", "rtl", "Stop"]);
    expect(await layout("pt-BR")).toEqual(["pt-BR", "ltr", "Parar"]);
    expect(await layout("xx")).toEqual(["en-US", "ltr", "Stop"]);
    await context.close();
  });
});

describe("kit and picker in a real page", () => {
  it("a paste of six digits verifies at once, and only once", async () => {
    const context = await browser.newContext();
    const page = await openIn(context);
    await page.evaluate(() => {
      const w = window as any;
      w.sent = [];
      const onVerify = (code: string) => (w.sent.push(code), Promise.resolve("wrong code"));
      w.t
        .createRoot(document.getElementById("root"))
        .render(w.t.React.createElement(w.t.CodeForm, { onVerify, copy: { submit: "OK" } }));
    });
    const input = page.locator("#vq-code");
    const paste = (text: string) =>
      input.evaluate((el, t) => {
        const data = new DataTransfer();
        data.setData("text", t);
        el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      }, text);
    await paste("12-34-56");
    await expect.poll(() => page.getByRole("alert").textContent(), WAIT).toBe("wrong code");
    await paste("123456");
    await input.press("Enter");
    await expect.poll(() => page.evaluate(() => (window as any).sent), WAIT).toEqual(["123456", "123456"]);
    await context.close();
  });

  it("arrow keys move over enabled options and wrap", async () => {
    const context = await browser.newContext();
    const page = await openIn(context);
    await page.evaluate(() => {
      const w = window as any;
      const { React, Segmented } = w.t;
      function Host() {
        const [value, setValue] = React.useState("a");
        const options = [
          { value: "a", label: "A" },
          { value: "b", label: "B", disabled: true },
          { value: "c", label: "C" },
        ];
        return React.createElement(Segmented, { value, options, onChange: setValue, label: "pick" });
      }
      w.t.createRoot(document.getElementById("root")).render(React.createElement(Host));
    });
    const checked = () => page.locator('[role="radio"][aria-checked="true"]').textContent();
    await page.getByRole("radio", { name: "A" }).focus();
    const seen: (string | null)[] = [];
    for (const key of ["ArrowRight", "ArrowRight", "ArrowLeft", "End", "Home"]) {
      await page.keyboard.press(key);
      seen.push(await checked());
    }
    expect(seen).toEqual(["C", "A", "C", "C", "A"]);
    await context.close();
  });

  it("a pick in one window moves it to the recent list shown in another", async () => {
    const context = await browser.newContext();
    const [a, b] = [await openIn(context), await openIn(context)];
    for (const page of [a, b]) {
      await page.evaluate(() => {
        const w = window as any;
        w.t.i18n.applyUiLocale("en-US");
        w.t
          .createRoot(document.getElementById("root"))
          .render(w.t.React.createElement(w.t.LangList, { onPick: () => undefined, label: "langs" }));
      });
    }
    await expect.poll(() => b.getByText("All languages (27)").count(), WAIT).toBe(1);
    await a.getByRole("option", { name: "Greek" }).click();
    await expect.poll(() => b.getByText("Recent").count(), WAIT).toBe(1);
    expect(await b.getByRole("option", { name: "Greek" }).count()).toBe(2);
    await b.getByRole("searchbox").fill("ingles");
    await expect
      .poll(() => b.getByRole("option").allTextContents(), WAIT)
      .toEqual([expect.stringContaining("English")]);
    await context.close();
  });
});

describe("settings store through the native bridge", () => {
  it("sends quick changes as one patch and keeps an unsent change over a broadcast", async () => {
    const context = await browser.newContext();
    const page = await openIn(context, true);
    await page.evaluate(() => {
      const w = window as any;
      const { React, useSettings } = w.t;
      function Host() {
        const view = useSettings();
        w.view = view;
        return React.createElement(
          "p",
          { id: "opacity" },
          `${view.loaded}:${view.settings.barOpacity}:${view.warnings.join()}`,
        );
      }
      w.t.createRoot(document.getElementById("root")).render(React.createElement(Host));
    });
    const shown = () => page.locator("#opacity").textContent();
    await expect.poll(shown, WAIT).toBe("true:85:warn.pttNoKeys");
    await page.evaluate(() => {
      const w = window as any;
      w.view.update({ barOpacity: 50 });
      w.view.update({ barOpacity: 60, micAgc: false });
      w.view.update({ barOpacity: 70 });
      // Another window saved meanwhile; this page's pending change stays on screen.
      w.handlers.get("vq://settings")({
        event: "vq://settings",
        id: 1,
        payload: { uiLocale: "", barOpacity: 40, micAgc: true },
      });
    });
    expect(await shown()).toBe("true:70:warn.pttNoKeys");
    await expect
      .poll(() => page.evaluate(() => (window as any).calls.filter((c: any[]) => c[0] === "save_settings_patch")), WAIT)
      .toEqual([["save_settings_patch", { patch: { barOpacity: 70, micAgc: false } }]]);
    await expect.poll(() => page.evaluate(() => (window as any).view.savedAt > 0), WAIT).toBe(true);
    expect(await page.evaluate(() => (window as any).calls.map((c: any[]) => c[0]))).toEqual([
      "get_settings",
      "check_devices",
      "save_settings_patch",
      "check_devices",
    ]);
    await context.close();
  });
});
