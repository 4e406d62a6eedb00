import { mountPage } from "../../runtime/mount";
import { IslandApp } from "./IslandApp";

mountPage(null, <IslandApp />);
