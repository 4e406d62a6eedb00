import { mountPage } from "../../runtime/mount";
import { AgendaWindow } from "./AgendaWindow";

mountPage("agenda", <AgendaWindow />);
