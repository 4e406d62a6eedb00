import { translateFor } from "./translate";

// The texts native code uses for the tray. The two tooltips keep their placeholder: native
// code fills it in.
export type TrayTexts = {
  on: string;
  off: string;
  show: string;
  settings: string;
  login: string;
  copyLink: string;
  createRoom: string;
  joinRoom: string;
  call: string;
  signOut: string;
  signOutTitle: string;
  signOutMessage: string;
  signOutOk: string;
  cancel: string;
  quit: string;
  tooltipOn: string;
  tooltipOff: string;
  tooltipSignIn: string;
  tooltipAlert: string;
  tooltipRoom: string;
};

const KEYS: Record<keyof TrayTexts, string> = {
  on: "tray.on",
  off: "tray.off",
  show: "tray.show",
  settings: "tray.settings",
  login: "tray.login",
  copyLink: "bar.link",
  createRoom: "tray.createRoom",
  joinRoom: "tray.joinRoom",
  call: "tray.call",
  signOut: "tray.signOut",
  signOutTitle: "tray.signOut.title",
  signOutMessage: "tray.signOut.message",
  signOutOk: "account.signOut.btn",
  cancel: "account.signOut.cancel",
  quit: "general.quit",
  tooltipOn: "tray.tooltip.on",
  tooltipOff: "tray.tooltip.off",
  tooltipSignIn: "tray.tooltip.signIn",
  tooltipAlert: "tray.tooltip.alert",
  tooltipRoom: "tray.tooltip.room",
};

export function trayTextsFor(locale: string): TrayTexts {
  const out = {} as TrayTexts;
  for (const field of Object.keys(KEYS) as (keyof TrayTexts)[]) {
    out[field] = translateFor(locale, KEYS[field], { msg: "{msg}", name: "{name}" });
  }
  return out;
}
