import { inDesktopShell, nativeCommands } from "../../runtime/bridge";
import { mountPage } from "../../runtime/mount";
import { IslandApp } from "./IslandApp";

// A page loaded again (its web process crashed, say) had no word in for what the program still
// draws over it for the page before: nothing, until this page says otherwise.
if (inDesktopShell) {
  const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);
  quiet(nativeCommands.setPillCaptions(null, null));
  quiet(nativeCommands.setPillCaptionSlot(null));
  quiet(nativeCommands.setPillTimer(null));
}

mountPage("island", <IslandApp />);
