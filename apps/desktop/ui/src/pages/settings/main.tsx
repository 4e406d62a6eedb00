import { mountPage } from "../../runtime/mount";
import { Placeholder } from "../Placeholder";

mountPage("settings", <Placeholder title="Ajustes" />);
