// The companion side of the loopback protocol: one WebSocket to the app, a hello with the
// install token, the session the app announces, and the page's events sent one at a time,
// each with the next sequence number once the previous one was acknowledged or refused.
importScripts("config.js");

const { installToken, reportUrl } = self.companionConfig;
const SERVER = "ws://127.0.0.1:43111";
const RETRY_MS = 500;
// A service worker without traffic is stopped after 30 s; the socket's own messages are rare.
const KEEPALIVE_MS = 10_000;

let socket = null;
// Set when the app refused the install token or this extension: trying again would only be
// refused again until the user enters a new code.
let refused = false;
let authenticated = false;
let sessionToken = null;
let lastAccepted = 0;
let inFlight = null;
const queue = [];

function report(entry) {
  if (!reportUrl) return;
  fetch(reportUrl, { method: "POST", body: JSON.stringify(entry) }).catch(() => {});
}

function send(message, sequence) {
  const envelope = {
    protocolVersion: 1,
    extensionId: chrome.runtime.id,
    installToken,
    sessionToken: message.type === "hello" ? null : sessionToken,
    sequence,
    message,
  };
  socket.send(JSON.stringify(envelope));
}

function pump() {
  if (inFlight || !authenticated || sessionToken === null || queue.length === 0) return;
  if (!socket || socket.readyState !== WebSocket.OPEN) return;
  inFlight = queue.shift();
  const sequence = lastAccepted + 1;
  send({ type: "semantic-event", payload: { event: inFlight } }, sequence);
  report({ kind: "sent", sequence, eventType: inFlight.eventType, eventId: inFlight.eventId });
}

// A new session starts the count again; events of an ended one have nowhere to go.
function adoptSession(token) {
  if (token === sessionToken) return;
  sessionToken = token;
  lastAccepted = 0;
  if (token === null) queue.length = 0;
}

function onServerMessage(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    report({ kind: "unreadable", text });
    return;
  }
  report({ kind: "received", message });
  switch (message.type) {
    case "paired":
      authenticated = true;
      adoptSession(message.sessionToken ?? null);
      break;
    case "session":
      adoptSession(message.sessionToken ?? null);
      break;
    case "ack":
      lastAccepted = message.acceptedSequence;
      inFlight = null;
      break;
    case "error":
      if (message.code === "authentication_failed") refused = true;
      // The refused event is dropped; its sequence number goes to the next one.
      inFlight = null;
      break;
  }
  pump();
}

function connect() {
  if (!installToken) return;
  const ws = new WebSocket(SERVER);
  socket = ws;
  ws.onopen = () => {
    report({ kind: "open", extensionId: chrome.runtime.id });
    send({ type: "hello" }, 0);
  };
  ws.onmessage = (e) => onServerMessage(String(e.data));
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    // What a connection learnt ends with it: the next one is told its session afresh.
    authenticated = false;
    inFlight = null;
    sessionToken = null;
    lastAccepted = 0;
    queue.length = 0;
    report({ kind: "closed", refused });
    if (!refused) setTimeout(connect, RETRY_MS);
  };
}

setInterval(() => {
  if (socket && socket.readyState === WebSocket.OPEN) send({ type: "ping" }, lastAccepted);
}, KEEPALIVE_MS);

// Pages opened before the extension was loaded get no content script from the manifest.
chrome.runtime.onInstalled.addListener(async () => {
  for (const tab of await chrome.tabs.query({ url: "http://127.0.0.1/*" })) {
    chrome.scripting.executeScript({ target: { tabId: tab.id }, files: ["content.js"] }).catch(() => {});
  }
});

chrome.runtime.onMessage.addListener((message, sender) => {
  if (!message || !sender.tab) return;
  if (message.companionPage) {
    report({ kind: "page", url: sender.tab.url });
    return;
  }
  if (!message.companionEvent) return;
  const event = { ...message.companionEvent, tabId: sender.tab.id, windowId: sender.tab.windowId };
  if (!authenticated || sessionToken === null) {
    report({ kind: "dropped", eventType: event.eventType, reason: "no session" });
    return;
  }
  queue.push(event);
  pump();
});

connect();
