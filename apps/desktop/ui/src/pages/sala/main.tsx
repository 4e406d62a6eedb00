import { mountPage } from "../../runtime/mount";
import { SalaWindow } from "./SalaWindow";

mountPage("sala", <SalaWindow />);
