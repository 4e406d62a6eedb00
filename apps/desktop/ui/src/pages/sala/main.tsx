import { mountPage } from "../../runtime/mount";
import { Placeholder } from "../Placeholder";

mountPage("sala", <Placeholder title="Sala" />);
