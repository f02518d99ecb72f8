// The browser tests' kit: apitestd with a fixture and the web UI, Debian's Chromium through
// playwright-core, and screenshots under the build folder.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createServer } from "node:net";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";
import { PNG } from "pngjs";

export const APITESTD = process.env.APITESTD ?? "apitestd";
export const SHOTS = process.env.CV_SCREENSHOTS ?? join(process.cwd(), "e2e-screenshots");
export const CHROMIUM = process.env.CV_CHROMIUM ?? "/usr/bin/chromium";
// How long a step may take before the test gives up (not a measure of anything).
export const WAIT_LIMIT_MS = 120_000;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export class Daemon {
  static async start(fixture, { https = false, flags = [], setup } = {}) {
    const dir = mkdtempSync(join(tmpdir(), "cv-e2e-"));
    const fixturePath = join(dir, "fixture.json");
    writeFileSync(fixturePath, JSON.stringify(fixture));
    const calls = join(dir, "calls.jsonl");
    const extra = setup ? setup(dir) : [];
    if (https) extra.push("--config-dir", join(dir, "config"));
    // An HTTPS endpoint allows its own origin, so it needs its real port.
    const endpoint = https ? `https://127.0.0.1:${await freePort()}` : "http://127.0.0.1:0";
    const args = [
      "--endpoint",
      endpoint,
      "--base-path",
      "ui",
      "--ui",
      "--fixture",
      fixturePath,
      "--calls",
      calls,
      "--log-level",
      "warn",
      ...extra,
      ...flags,
    ];
    const proc = spawn(APITESTD, args, { stdio: ["pipe", "pipe", "pipe"] });
    let stderr = "";
    proc.stderr.on("data", (chunk) => (stderr += chunk));
    const port = await new Promise((resolve, reject) => {
      const lines = createInterface({ input: proc.stdout });
      lines.once("line", (line) => {
        const match = /^listening (\d+)/.exec(line);
        if (match) resolve(Number(match[1]));
        else reject(new Error(`apitestd: ${line} ${stderr}`));
      });
      proc.once("exit", (code) => reject(new Error(`apitestd exited ${code}: ${stderr}`)));
    });
    return new Daemon(proc, dir, calls, port, https);
  }

  constructor(proc, dir, callsPath, port, https) {
    this.proc = proc;
    this.dir = dir;
    this.callsPath = callsPath;
    this.port = port;
    this.origin = `${https ? "https" : "http"}://127.0.0.1:${port}`;
    this.url = `${this.origin}/ui/`;
    this.api = `${this.origin}/ui/api/v1`;
  }

  send(line) {
    this.proc.stdin.write(line + "\n");
  }

  calls(method) {
    if (!existsSync(this.callsPath)) return [];
    const all = readFileSync(this.callsPath, "utf8")
      .split("\n")
      .filter(Boolean)
      .map((line) => JSON.parse(line));
    return method ? all.filter((call) => call.method === method) : all;
  }

  async close() {
    this.proc.stdin.end();
    await new Promise((resolve) => {
      if (this.proc.exitCode !== null) resolve();
      else this.proc.once("exit", resolve);
    });
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// executablePath: a program that runs Chromium (inside a network namespace, for the lab).
export async function launch({ executablePath = CHROMIUM } = {}) {
  return chromium.launch({
    executablePath,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Saves a screenshot of the page (or of one element) and fails on a blank one.
export async function screenshot(target, name) {
  mkdirSync(SHOTS, { recursive: true });
  const path = join(SHOTS, `${name}.png`);
  const bytes = await target.screenshot({ path });
  const png = PNG.sync.read(bytes);
  const first = png.data.readUInt32BE(0);
  let differing = 0;
  for (let i = 0; i < png.data.length; i += 4) if (png.data.readUInt32BE(i) !== first) differing++;
  if (differing === 0) throw new Error(`blank screenshot ${path}`);
  return { path, png };
}

// The colour at (x, y) of a decoded screenshot.
export function pixel(png, x, y) {
  const i = (png.width * y + x) * 4;
  return [png.data[i], png.data[i + 1], png.data[i + 2]];
}

// The requests the page makes whose URL path ends with suffix (and of that method).
export function record(page, suffix, method) {
  const seen = [];
  page.on("request", (request) => {
    const path = new URL(request.url()).pathname;
    if (path.endsWith(suffix) && (!method || request.method() === method)) seen.push(request);
  });
  return seen;
}

// Waits until check() is true. On a page whose clock is paused, runs the timers that are due
// now (the query cache delivers its results on zero-delay timers), moving the clock by step ms
// each time (React reveals suspended parts on a timer).
export async function until(page, check, what, { paused = false, step = 0, limitMs = WAIT_LIMIT_MS } = {}) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    if (paused) await page.clock.runFor(step);
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A browser context that accepts the agent's certificate and starts with these values in the
// page's local storage; on a loaded machine a page may take long to come up.
export async function newContext(browser, stored = {}, options = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1200, height: 800 }, ...options });
  context.setDefaultTimeout(WAIT_LIMIT_MS);
  context.setDefaultNavigationTimeout(WAIT_LIMIT_MS);
  await context.addInitScript((values) => {
    if (sessionStorage.getItem("cv:test:seeded")) return;
    sessionStorage.setItem("cv:test:seeded", "1");
    for (const [name, value] of Object.entries(values)) localStorage.setItem(`cv:agent:${name}`, value);
  }, stored);
  return context;
}
