// First, so that the page's first commands leave before the rest of the script is evaluated.
import { startupBridge } from "./startup-bridge";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";
import { App } from "./App";
import { loadFontsOnNeed } from "./fonts";

const root = document.getElementById("root");
if (!root) throw new Error("Desktop root element is missing");

loadFontsOnNeed(document);
createRoot(root).render(
  <StrictMode>
    <App bridge={startupBridge} />
  </StrictMode>,
);
