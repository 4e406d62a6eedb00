import { mountPage } from "../../runtime/mount";
import { Placeholder } from "../Placeholder";

mountPage("login", <Placeholder title="Tolvera" />);
