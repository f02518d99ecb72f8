// The browser host against a single-user apitestd: profiles, nodes, streams, QR code, themes.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, describe, it } from "node:test";
import { browserFixture, REGISTRATION_LINK } from "./fixtures.mjs";
import { Daemon, launch, newContext, pixel, record, screenshot, until } from "./harness.mjs";

describe("browser host", () => {
  let daemon;
  let browser;
  before(async () => {
    daemon = await Daemon.start(browserFixture());
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await daemon?.close();
  });

  // With clock the page's timers run only as the test advances them.
  async function open(init = {}, { clock = false } = {}) {
    const context = await newContext(browser, init);
    const page = await context.newPage();
    if (clock) {
      await page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
      await page.clock.pauseAt(new Date("2026-01-01T00:00:01Z"));
    }
    return { context, page };
  }

  it("lists the profiles by name, selects the first and follows a created one", async () => {
    const { context, page } = await open();
    const origins = new Set();
    page.on("request", (request) => !request.url().startsWith("data:") && origins.add(new URL(request.url()).origin));
    const refused = [];
    page.on("console", (message) => message.text().includes("Content Security Policy") && refused.push(message.text()));
    await page.goto(daemon.url);
    const names = page.locator('[data-testid="profile-list"] li');
    await names.first().waitFor();
    assert.deepEqual(await names.allInnerTexts(), ["Alpha", "Home", "Office"]);
    assert.equal(await page.locator('[data-profile-id="p-alpha"] [aria-current="true"]').count(), 1);
    assert.equal(await page.evaluate(() => localStorage.getItem("cv:agent:platform")), "web");

    daemon.send("create p-new Aardvark");
    await page.locator('[data-profile-id="p-new"] [aria-current="true"]').waitFor();
    assert.deepEqual(await names.allInnerTexts(), ["Aardvark", "Alpha", "Home", "Office"]);
    assert.equal(await page.locator('[data-testid="profile-name"]').innerText(), "Aardvark");
    await screenshot(page, "browser-created-profile");
    // Nothing is loaded from another origin.
    assert.deepEqual([...origins], [daemon.origin]);
    assert.deepEqual(refused, []);
    await context.close();
  });

  it("shows the unregistered profile's registration QR code", async () => {
    const { context, page } = await open({ "selected:profile": "p-alpha" });
    await page.goto(daemon.url);
    const qr = page.locator('[data-testid="registration-qr"]');
    await qr.waitFor();
    await page.getByText("Link this device").waitFor();
    const { path } = await screenshot(qr, "browser-registration-qr");
    const decoded = execFileSync("zbarimg", ["--quiet", "--raw", path], { encoding: "utf8" }).trim();
    assert.equal(decoded, REGISTRATION_LINK);
    await context.close();
  });

  it("switches a profile on and re-reads the user settings", async () => {
    const { context, page } = await open({ "selected:profile": "p-home" });
    const ups = record(page, "/profiles/p-home/up", "POST");
    const configs = record(page, "/user/config", "GET");
    await page.goto(daemon.url);
    await page.locator('[data-testid="profile-name"]', { hasText: "Home" }).waitFor();
    await until(page, () => configs.length === 1, "the first settings read");
    await page.locator("header").getByRole("switch").click();
    await until(page, () => ups.length === 1 && configs.length === 2, "the switch's post and the settings read");
    await screenshot(page, "browser-switched-on");
    await context.close();
  });

  it("lists the nodes without the own node and reads open details every second", async () => {
    const { context, page } = await open({ "selected:profile": "p-office" }, { clock: true });
    const reads = record(page, "/profiles/p-office/nodes/n-gw", "GET");
    const answered = [];
    page.on("requestfinished", (request) => reads.includes(request) && answered.push(request));
    await page.goto(daemon.url);
    const rows = page.locator('[data-testid="node-list"] > li');
    await until(page, async () => (await rows.count()) > 0, "the node list", { paused: true, step: 100 });
    assert.deepEqual(await rows.evaluateAll((list) => list.map((li) => li.dataset.serial)), ["n-gw", "n-lab"]);
    await page.locator('[data-serial="n-gw"] button[aria-expanded]').click();
    await until(page, () => answered.length === 1, "the first details read", { paused: true });
    for (const expected of [2, 3]) {
      await page.clock.runFor(1000);
      await until(page, () => answered.length === expected, `details read ${expected}`, { paused: true });
      assert.equal(reads.length, expected);
    }
    await page.locator('[data-testid="node-details"]').waitFor();
    await screenshot(page, "browser-node-details");
    await context.close();
  });

  it("reopens a node stream that the agent ends after 3 s", async () => {
    const { context, page } = await open({ "selected:profile": "p-office" }, { clock: true });
    const opens = record(page, "/profiles/p-office/events", "GET");
    const ends = [];
    page.on("requestfinished", (request) => opens.includes(request) && ends.push(request));
    await page.goto(daemon.url);
    // The clock moves in small steps until the node list opens its stream, then stands still.
    await until(page, () => opens.length === 1, "the first stream", { paused: true, step: 20 });
    await until(page, () => ends.length === 1, "the end of the first stream", { paused: true });
    await page.clock.runFor(2800);
    assert.equal(opens.length, 1);
    await page.clock.runFor(300);
    await until(page, () => opens.length === 2, "the reopened stream", { paused: true });
    assert.equal(opens[1].headers()["accept"], "text/event-stream; charset=utf-8");
    assert.equal(opens[1].headers()["cache-control"], "no-cache");
    await context.close();
  });

  it("draws the dark and the light theme differently", async () => {
    const backgrounds = {};
    for (const theme of ["dark", "light"]) {
      const { context, page } = await open({ theme, "selected:profile": "p-home" });
      await page.goto(daemon.url);
      await page.locator('[data-testid="profile-name"]').waitFor();
      const { png } = await screenshot(page, `browser-theme-${theme}`);
      backgrounds[theme] = pixel(png, png.width - 20, png.height - 20);
      await context.close();
    }
    const [dark, light] = [backgrounds.dark, backgrounds.light].map((rgb) => rgb.reduce((a, b) => a + b, 0));
    assert.ok(dark < light, `dark ${backgrounds.dark} is not darker than light ${backgrounds.light}`);
  });
});
