import { mountPage } from "../../runtime/mount";
import { Placeholder } from "../Placeholder";

mountPage("captions", <Placeholder title="Legendas" />);
