import { mountPage } from "../../runtime/mount";
import { CaptionsApp } from "./CaptionsApp";

mountPage("captions", <CaptionsApp />);
