export * from "./controls";
export * from "./dialogs";
export { Avatar } from "./Avatar";
export { avatarInitials } from "./initials";
export * from "./marks";
export * from "./forms";
export * from "./media";
export * from "./LevelMeter";
export * from "./meter";
export * from "./brand";
export * from "./useOrgBrand";
export {
  LangField,
  LangList,
  LangSheet,
  LangSheetHeader,
  QualityBadge,
  QualityLegend,
  useRecentLanguages,
  type FirstOption,
} from "./LangPick";
export { segmentedMove } from "./keys";
export * from "./icons";
