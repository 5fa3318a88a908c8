// The start page: waits for the local server's port, checks its health and
// shows what it finds. Talks to the shell only through window.__VELQUIN__.

const PORT_WAIT_MS = 60_000;
const HEALTH_WAIT_MS = 60_000;
const RETRY_DELAY_MS = 500;
const WATCH_INTERVAL_MS = 10_000;

const statusBox = document.getElementById("status");
const titleText = document.getElementById("status-title");
const detailText = document.getElementById("status-detail");
const retryButton = document.getElementById("retry");
const versionText = document.getElementById("version");
const addressText = document.getElementById("address");

const core = window.__VELQUIN__?.core;

function show(state, title, detail) {
  statusBox.dataset.state = state;
  titleText.textContent = title;
  detailText.textContent = detail;
  retryButton.hidden = state !== "error";
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function errorText(err) {
  if (err instanceof Error) return err.message;
  return typeof err === "string" ? err : JSON.stringify(err);
}

async function waitForPort() {
  const deadline = Date.now() + PORT_WAIT_MS;
  let lastError = "no answer";
  while (Date.now() < deadline) {
    try {
      const port = await core.invoke("get_server_port");
      if (Number.isInteger(port) && port > 0) return port;
      lastError = `unexpected port ${JSON.stringify(port)}`;
    } catch (err) {
      lastError = errorText(err);
    }
    await sleep(RETRY_DELAY_MS);
  }
  throw new Error(`The local server did not report its port: ${lastError}`);
}

async function checkHealth(port) {
  const response = await fetch(`http://127.0.0.1:${port}/health`, { cache: "no-store" });
  if (!response.ok) throw new Error(`health check answered ${response.status}`);
  const body = await response.json();
  if (body?.status !== "ok") throw new Error(`health check reported ${JSON.stringify(body?.status)}`);
}

async function waitForHealth(port) {
  const deadline = Date.now() + HEALTH_WAIT_MS;
  let lastError = "no answer";
  while (Date.now() < deadline) {
    try {
      await checkHealth(port);
      return;
    } catch (err) {
      lastError = errorText(err);
    }
    await sleep(RETRY_DELAY_MS);
  }
  throw new Error(`The local server on port ${port} is not healthy: ${lastError}`);
}

let watchTimer = 0;

// Once healthy, keep an eye on the server so a crash does not go unnoticed.
function watch(port) {
  clearInterval(watchTimer);
  watchTimer = setInterval(async () => {
    try {
      await checkHealth(port);
    } catch (err) {
      clearInterval(watchTimer);
      show("error", "The local server stopped answering", errorText(err));
    }
  }, WATCH_INTERVAL_MS);
}

async function start() {
  clearInterval(watchTimer);
  addressText.textContent = "";
  if (!core) {
    show("error", "Not running inside Velquin", "Open this page from the Velquin desktop program.");
    retryButton.hidden = true;
    return;
  }
  show("waiting", "Starting the local server…", "Waiting for its port.");
  try {
    const port = await waitForPort();
    show("waiting", "Connecting to the local server…", `Checking http://127.0.0.1:${port}/health`);
    await waitForHealth(port);
    show("healthy", "Local server is running", `Listening on port ${port}.`);
    addressText.textContent = `127.0.0.1:${port}`;
    document.body.dataset.port = String(port);
    watch(port);
  } catch (err) {
    show("error", "The local server is not available", errorText(err));
  }
}

async function showVersion() {
  try {
    const version = await core.invoke("plugin:app|version");
    if (typeof version === "string") versionText.textContent = `Version ${version}`;
  } catch {
    // The version is a nicety; the status above is what matters.
  }
}

retryButton.addEventListener("click", start);
if (core) showVersion();
start();
