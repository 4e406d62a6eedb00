// A poll that runs only while its page is shown: a hidden window's page reads nothing and
// wakes for nothing. Shown again, it reads at once and then every `ms`.
export type PageVisibility = Pick<Document, "visibilityState" | "addEventListener" | "removeEventListener">;

export function pollWhileVisible(read: () => void, ms: number, doc: PageVisibility = document): () => void {
  let timer: ReturnType<typeof setInterval> | undefined;
  const sync = () => {
    const shown = doc.visibilityState !== "hidden";
    if (shown && timer === undefined) {
      read();
      timer = setInterval(read, ms);
    } else if (!shown && timer !== undefined) {
      clearInterval(timer);
      timer = undefined;
    }
  };
  sync();
  doc.addEventListener("visibilitychange", sync);
  return () => {
    doc.removeEventListener("visibilitychange", sync);
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
  };
}
