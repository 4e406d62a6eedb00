// The icons pages draw, from the bundled SVG set: none depends on an emoji or symbol font the
// system may lack. Decorative: the control that holds one carries the label.
import {
  ArrowUpDown,
  Bell,
  CalendarDays,
  Check,
  ChevronDown,
  ChevronLeft,
  ChevronRight,
  Circle,
  Ellipsis,
  Headphones,
  Link,
  Mic,
  Pencil,
  PhoneIncoming,
  PhoneMissed,
  PhoneOutgoing,
  Play,
  Square,
  Trash2,
  LoaderCircle,
  PanelBottom,
  PanelLeft,
  PictureInPicture2,
  Plus,
  Power,
  RectangleHorizontal,
  RefreshCw,
  TriangleAlert,
  Video,
  Volume2,
  X,
  type LucideIcon,
} from "lucide-react";

export type IconProps = { size?: number; className?: string };

function icon(Glyph: LucideIcon, name: string, fill = false) {
  function Icon({ size = 14, className }: IconProps) {
    return (
      <Glyph
        size={size}
        strokeWidth={2}
        aria-hidden="true"
        focusable="false"
        data-icon={name}
        className={className}
        {...(fill ? { fill: "currentColor" } : {})}
      />
    );
  }
  Icon.displayName = `${name}Icon`;
  return Icon;
}

export const PowerIcon = icon(Power, "power");
export const BusyIcon = icon(LoaderCircle, "busy");
export const HeadphonesIcon = icon(Headphones, "headphones");
export const LinkIcon = icon(Link, "link");
export const BellIcon = icon(Bell, "bell");
export const MoreIcon = icon(Ellipsis, "more");
export const CloseIcon = icon(X, "close");
export const SpeakerIcon = icon(Volume2, "speaker");
export const WarningIcon = icon(TriangleAlert, "warning");
export const RefreshIcon = icon(RefreshCw, "refresh");
export const SwapIcon = icon(ArrowUpDown, "swap");
export const ChevronDownIcon = icon(ChevronDown, "chevron-down");
export const ChevronLeftIcon = icon(ChevronLeft, "chevron-left");
export const ChevronRightIcon = icon(ChevronRight, "chevron-right");
export const CheckIcon = icon(Check, "check");
export const PlusIcon = icon(Plus, "plus");
export const DotIcon = icon(Circle, "dot", true);
export const IslandModeIcon = icon(RectangleHorizontal, "mode-island");
export const LeftModeIcon = icon(PanelLeft, "mode-left");
export const BelowModeIcon = icon(PanelBottom, "mode-below");
export const FreeModeIcon = icon(PictureInPicture2, "mode-free");
export const MicIcon = icon(Mic, "mic");
export const CameraIcon = icon(Video, "camera");
export const PlayIcon = icon(Play, "play");
export const PlayFilledIcon = icon(Play, "play-ready", true);
export const StopIcon = icon(Square, "stop", true);
export const PencilIcon = icon(Pencil, "pencil");
export const TrashIcon = icon(Trash2, "trash");
export const CalendarIcon = icon(CalendarDays, "calendar");
export const CallInIcon = icon(PhoneIncoming, "call-in");
export const CallOutIcon = icon(PhoneOutgoing, "call-out");
export const CallMissedIcon = icon(PhoneMissed, "call-missed");
