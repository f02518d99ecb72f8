// The pages on a real agent: node a of the end-to-end lab serves the web UI on HTTP inside its
// network namespace, where Chromium runs too. One lab for every case, in this order: a joins
// from the join screen, its peer b is listed up, b's inventory is switched off, the narrow
// layout, and a's agent stopped and started again. Lab tests need root.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, it } from "node:test";
import { CHROMIUM, launch, newContext, record, screenshot, until } from "../harness.mjs";

const DRIVER = process.env.CV_WEBUI_LAB;
const skip = !DRIVER ? "CV_WEBUI_LAB names no lab driver" : process.getuid?.() !== 0 ? "lab tests need root" : false;
// A direct path between the NATs can take minutes on a loaded machine (a watchdog, not a measure).
const PEER_LIMIT_MS = 300_000;

// The lab driver: its first line tells the namespace and the URL, each command gets one line.
class Lab {
  static async start() {
    const proc = spawn(DRIVER, [], { stdio: ["pipe", "pipe", "inherit"] });
    const lab = new Lab(proc);
    const first = JSON.parse(await lab.line());
    return Object.assign(lab, first);
  }

  constructor(proc) {
    this.proc = proc;
    this.lines = [];
    this.waiting = [];
    createInterface({ input: proc.stdout }).on("line", (line) => {
      const next = this.waiting.shift();
      if (next) next.resolve(line);
      else this.lines.push(line);
    });
    proc.once("exit", (code) => {
      for (const next of this.waiting.splice(0)) next.reject(new Error(`lab driver exited ${code}`));
    });
  }

  line() {
    if (this.lines.length > 0) return Promise.resolve(this.lines.shift());
    if (this.proc.exitCode !== null) return Promise.reject(new Error(`lab driver exited ${this.proc.exitCode}`));
    return new Promise((resolve, reject) => this.waiting.push({ resolve, reject }));
  }

  async send(command, answer) {
    this.proc.stdin.write(command + "\n");
    assert.equal(await this.line(), answer);
  }

  async close() {
    if (this.proc.exitCode !== null) return;
    const exited = new Promise((resolve) => this.proc.once("exit", resolve));
    this.proc.stdin.end();
    await exited;
  }
}

describe("the web UI on a real agent", { skip }, () => {
  let lab;
  let browser;
  let folder;
  before(async () => {
    lab = await Lab.start();
    if (lab.skip) return;
    // Chromium in a's namespace, where 127.0.0.1:5180 is a's agent.
    folder = mkdtempSync(join(tmpdir(), "cv-webui-lab-"));
    const chromium = join(folder, "chromium");
    writeFileSync(chromium, `#!/bin/sh\nexec ip netns exec ${lab.netns} ${CHROMIUM} "$@"\n`);
    chmodSync(chromium, 0o755);
    browser = await launch({ executablePath: chromium });
  });
  after(async () => {
    await browser?.close();
    await lab?.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  // A page on the agent; the agent may still be coming up.
  async function open(options = {}) {
    const context = await newContext(browser, { "navigation:location": "home" }, options);
    const page = await context.newPage();
    await until(
      page,
      () =>
        page.goto(lab.url).then(
          () => true,
          () => false,
        ),
      "the agent's web UI",
    );
    return { context, page };
  }

  // On a failure the agents' logs help more than the page.
  async function logged(t, test) {
    if (lab.skip) return t.skip(lab.skip);
    try {
      await test();
    } catch (err) {
      await lab.send("logs", "logs").catch(() => {});
      throw err;
    }
  }

  it("joins the unregistered node from the join screen through the test controller", (t) =>
    logged(t, async () => {
      const { context, page } = await open();
      const standby = record(page, "/standby-profile", "GET");
      await page.getByRole("button", { name: "Join a corva" }).click();
      await page.locator('[data-testid="registration-qr"]').waitFor();
      // The agent answers for its own controller, which the field shows.
      assert.ok(standby.length > 0);
      assert.deepEqual(
        standby.map((request) => new URL(request.url()).search),
        standby.map(() => ""),
      );
      await page.getByRole("button", { name: "controller configuration" }).click();
      assert.equal(await page.getByLabel("controller configuration").inputValue(), "198.18.0.1:8443");
      await screenshot(page, "lab-join-qr");

      await lab.send("register", "registered");
      await page.locator('[data-testid="join-done"]').waitFor();
      await screenshot(page, "lab-joined");
      await page.getByRole("button", { name: "Show the corva" }).click();
      await page.locator('[data-testid="profile-name"]').waitFor();

      // Joined, the join screen says so instead of failing.
      await page.getByRole("button", { name: "Join a corva" }).click();
      const joined = page.locator('[data-testid="already-joined"]');
      await joined.waitFor();
      assert.match(await joined.innerText(), /^This node has already joined corva .+\.$/);
      assert.equal(await page.locator('[role="alert"]').count(), 0);
      await context.close();
    }));

  it("lists the peer up with its latency rounded", (t) =>
    logged(t, async () => {
      const { context, page } = await open();
      const row = page.locator('[data-testid="node-list"] > li[data-serial="E2E-B"]');
      const status = row.locator('[data-testid="link-status"]');
      await until(page, async () => (await status.getAttribute("data-link-status").catch(() => null)) === "up", "b's link up", {
        limitMs: PEER_LIMIT_MS,
      });
      assert.equal(await status.innerText(), "Connected");
      await row.locator("button[aria-expanded]").click();
      const latency = row.locator('dd[data-label="Latency"]');
      await until(page, async () => /^\d+\.\d (ns|µs|ms|s)$/.test(await latency.innerText()), "a rounded latency");
      assert.equal(await row.locator('dd[data-label="Connection status"]').innerText(), "Connected");
      await screenshot(page, "lab-peer-up");
      await context.close();
    }));

  it("tells that the inventory behind b's target is switched off, without Retry", (t) =>
    logged(t, async () => {
      const { context, page } = await open();
      const row = page.locator('[data-testid="node-list"] > li[data-serial="E2E-B"]');
      await row.locator("button[aria-expanded]").click();
      await row.getByRole("button", { name: "Devices" }).first().click();
      const alert = row.locator('[data-testid="inventory"] [role="alert"]');
      await alert.waitFor();
      assert.equal(await alert.getAttribute("data-error-key"), "inventory_disabled");
      assert.equal(await alert.locator('[data-testid="error-text"]').innerText(), "Inventory scanning is disabled for this target");
      assert.equal(await alert.getByRole("button", { name: "Retry" }).count(), 0);
      await screenshot(page, "lab-inventory-disabled");
      await context.close();
    }));

  it("keeps at least 300 px for the content at 420 px wide", (t) =>
    logged(t, async () => {
      const { context, page } = await open({ viewport: { width: 420, height: 800 } });
      await page.locator('[data-testid="profile-name"]').waitFor();
      const width = async () => (await page.locator("main").boundingBox()).width;
      assert.ok((await width()) >= 300, `the content is ${await width()} px wide`);
      await screenshot(page, "lab-narrow");
      // The opened side bar lies over the content.
      await page.getByRole("button", { name: "Show or hide the corva list" }).click();
      await page.locator('[data-testid="profile-list"]').waitFor();
      assert.ok((await width()) >= 300, `the content is ${await width()} px wide with the side bar open`);
      await screenshot(page, "lab-narrow-sidebar");
      await context.close();
    }));

  it("shows within 5 s that the agent stopped, and the live view again once it runs", (t) =>
    logged(t, async () => {
      const { context, page } = await open();
      await page.locator('[data-testid="profile-name"]').waitFor();
      const down = page.locator('[data-testid="service-down"]');
      await lab.send("stop", "stopped");
      const stopped = Date.now();
      await down.waitFor();
      const took = Date.now() - stopped;
      assert.ok(took < 5000, `the stopped agent showed after ${took} ms`);
      assert.equal(await down.locator("h1").innerText(), "Corvanet service is not running");
      await screenshot(page, "lab-service-down");

      await lab.send("start", "started");
      await down.waitFor({ state: "detached" });
      await page.locator('[data-testid="profile-name"]').waitFor();
      await screenshot(page, "lab-service-back");
      await context.close();
    }));
});
