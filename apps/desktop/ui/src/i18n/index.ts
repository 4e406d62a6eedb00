export * from "./locales";
export * from "./translate";
export * from "./format";
export { useSystemLocale, type SystemLocale } from "./useSystemLocale";
export { trayTextsFor, type TrayTexts } from "./tray";
export * from "./speechLangs";
export * from "./speechPick";
export { Flag } from "./Flag";
