import { mountPage } from "../../runtime/mount";
import { LoginApp } from "./LoginApp";

mountPage("login", <LoginApp />);
