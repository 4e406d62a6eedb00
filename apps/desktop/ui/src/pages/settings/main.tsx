import { mountPage } from "../../runtime/mount";
import { SettingsWindow } from "./SettingsWindow";

mountPage("settings", <SettingsWindow />);
