export * from "./types";
export { pageSettingsDefaults, previewSettings, SERVER_URL_TEMPLATE } from "./defaults";
export { SettingsStore, SAVE_QUIET_MS, type SettingsPort, type SettingsState } from "./store";
export { useSettings, bridgeSettingsPort } from "./useSettings";
export * from "./cache";
export { useSwrScope } from "./useSwrScope";
