import { mountPage } from "../../runtime/mount";
import { Placeholder } from "../Placeholder";

mountPage("agenda", <Placeholder title="Agenda" />);
