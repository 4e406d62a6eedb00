import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import "../styles/index.css";

// Marks the body with the window's name and mounts the page's view.
export function mountPage(windowName: string | null, view: ReactNode) {
  if (windowName) document.body.dataset.window = windowName;
  const root = document.getElementById("root");
  if (root) createRoot(root).render(<StrictMode>{view}</StrictMode>);
}
