// Turns the page's clicks and typing into semantic events for the worker: what was hit, as
// a selector, a role and an accessible name, where it sits in the viewport and where the
// browser window sits on the screen.

(() => {
  const IMPLICIT_ROLES = { button: "button", a: "link", textarea: "textbox", select: "combobox" };
  const TEXT_INPUTS = new Set(["", "text", "search", "email", "tel", "url", "password", "number"]);

  function roleOf(el) {
    const explicit = el.getAttribute("role");
    if (explicit) return explicit.trim().split(/\s+/)[0];
    const tag = el.tagName.toLowerCase();
    if (tag === "input") {
      const type = (el.getAttribute("type") ?? "").toLowerCase();
      if (TEXT_INPUTS.has(type)) return "textbox";
      if (type === "checkbox" || type === "radio") return type;
      if (type === "button" || type === "submit" || type === "reset") return "button";
      return null;
    }
    if (tag === "a") return el.hasAttribute("href") ? "link" : null;
    return IMPLICIT_ROLES[tag] ?? null;
  }

  const squash = (text) => (text ?? "").replace(/\s+/g, " ").trim();

  // The visible text that names the element: its label for a field, its own text otherwise.
  function labelOf(el) {
    if (el.labels && el.labels.length > 0) return squash(Array.from(el.labels, (l) => l.textContent).join(" ")) || null;
    if (el.tagName === "INPUT" || el.tagName === "TEXTAREA") return squash(el.getAttribute("placeholder")) || null;
    return squash(el.innerText ?? el.textContent) || null;
  }

  // The accessible name in its usual order of precedence, short of the full algorithm.
  function accessibleNameOf(el) {
    const labelledBy = el.getAttribute("aria-labelledby");
    if (labelledBy) {
      const text = squash(
        labelledBy
          .split(/\s+/)
          .map((id) => document.getElementById(id)?.textContent ?? "")
          .join(" "),
      );
      if (text) return text;
    }
    const aria = squash(el.getAttribute("aria-label"));
    if (aria) return aria;
    return labelOf(el) ?? (squash(el.getAttribute("title")) || null);
  }

  function selectorOf(el) {
    if (el.id) return `#${CSS.escape(el.id)}`;
    const parts = [];
    for (let node = el; node && node.nodeType === Node.ELEMENT_NODE && node !== document.documentElement; ) {
      if (node.id) {
        parts.unshift(`#${CSS.escape(node.id)}`);
        break;
      }
      const tag = node.tagName.toLowerCase();
      const parent = node.parentElement;
      const same = parent ? Array.from(parent.children).filter((c) => c.tagName === node.tagName) : [];
      parts.unshift(same.length > 1 ? `${tag}:nth-of-type(${same.indexOf(node) + 1})` : tag);
      node = parent;
    }
    return parts.join(" > ");
  }

  // The element a click means: the nearest control around what the pointer hit.
  function controlOf(target) {
    if (!(target instanceof Element)) return null;
    return target.closest("button, a[href], input, textarea, select, [role]") ?? target;
  }

  function sensitive(el) {
    const type = (el.getAttribute("type") ?? "").toLowerCase();
    const autocomplete = (el.getAttribute("autocomplete") ?? "").toLowerCase();
    return type === "password" || autocomplete === "one-time-code" || autocomplete.startsWith("cc-");
  }

  function eventFor(eventType, el, point) {
    const r = el.getBoundingClientRect();
    return {
      eventId: crypto.randomUUID(),
      eventType,
      occurredAtMs: Date.now(),
      url: location.href,
      selector: selectorOf(el),
      label: labelOf(el),
      accessibleName: accessibleNameOf(el),
      role: roleOf(el),
      targetRect: { x: r.x, y: r.y, width: r.width, height: r.height },
      clientPoint: point ?? { x: r.x + r.width / 2, y: r.y + r.height / 2 },
      viewport: { width: window.innerWidth, height: window.innerHeight, devicePixelRatio: window.devicePixelRatio },
      windowGeometry: {
        screenX: window.screenX,
        screenY: window.screenY,
        outerWidth: window.outerWidth,
        outerHeight: window.outerHeight,
        innerWidth: window.innerWidth,
        innerHeight: window.innerHeight,
      },
      sensitive: sensitive(el),
    };
  }

  function post(event) {
    chrome.runtime.sendMessage({ companionEvent: event }).catch(() => {});
  }

  function listen() {
    document.addEventListener(
      "click",
      (e) => {
        if (!e.isTrusted) return;
        const el = controlOf(e.target);
        if (el) post(eventFor("click", el, { x: e.clientX, y: e.clientY }));
      },
      true,
    );

    // One event per change of a field's text; the app keeps the one that ends the typing.
    document.addEventListener(
      "input",
      (e) => {
        if (!e.isTrusted || !(e.target instanceof Element)) return;
        post(eventFor("input", e.target, null));
      },
      true,
    );
  }

  // Injected by the manifest and, into a page that was open before the extension, by the
  // worker: the first copy serves.
  if (!globalThis.companionContentScript) {
    globalThis.companionContentScript = true;
    chrome.runtime.sendMessage({ companionPage: true }).catch(() => {});
    listen();
  }
})();
