// The desktop host over HTTPS on a multi-user apitestd: the window's methods are faked in the
// page; the user is the test's own uid (0 in CI) under the test users root.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { desktopFixture } from "./fixtures.mjs";
import { Daemon, launch, newContext, record, screenshot, until } from "./harness.mjs";

const SECRET = "secret-of-the-test-user";
const UID = process.getuid();

// A users root holding the user's bootstrap secret.
function usersRoot(dir) {
  const folder = join(dir, "users", `u${UID}`, "AppData", "Local", "Corvanet");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "bootstrap.secret"), SECRET);
  return ["--multi-user", "--users-root", join(dir, "users")];
}

// The window's bound methods, recording every call in window.desktopCalls.
function fakeDesktop() {
  window.desktopCalls = [];
  const handlers = {};
  const record =
    (name) =>
    (...args) => {
      window.desktopCalls.push({ name, args });
      return Promise.resolve(name === "SupportsLaunchAtStart" ? true : name === "LaunchAtStartEnabled" ? false : undefined);
    };
  window.corvanetDesktop = {
    SupportsLaunchAtStart: record("SupportsLaunchAtStart"),
    LaunchAtStartEnabled: record("LaunchAtStartEnabled"),
    SetLaunchAtStartEnabled: record("SetLaunchAtStartEnabled"),
    StartProfilesEvents: record("StartProfilesEvents"),
    StopProfilesEvents: record("StopProfilesEvents"),
    StartNodesEvents: record("StartNodesEvents"),
    StopNodesEvents: record("StopNodesEvents"),
    on(event, handler) {
      (handlers[event] ??= []).push(handler);
      return () => handlers[event].splice(handlers[event].indexOf(handler), 1);
    },
  };
  window.desktopEmit = (event, payload) => (handlers[event] ?? []).forEach((handler) => handler(payload));
}

describe("desktop host", () => {
  let daemon;
  let browser;
  before(async () => {
    daemon = await Daemon.start(desktopFixture(String(UID)), { https: true, setup: usersRoot });
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await daemon?.close();
  });

  async function open(init = {}) {
    const context = await newContext(browser, init);
    await context.addInitScript(fakeDesktop);
    return { context, page: await context.newPage() };
  }

  // The page's URL with a fresh boot code, as the desktop app gets it from bootstrap start.
  async function bootUrl(context) {
    const answer = await context.request.post(`${daemon.api}/auth/bootstrap/start`, {
      data: { origin: daemon.origin, secret: SECRET, path: "/ui/" },
    });
    const body = await answer.json();
    assert.equal(answer.status(), 200, JSON.stringify(body));
    return body.data.url;
  }

  it("redeems the boot code, sends the token and starts the profile events with it", async () => {
    const { context, page } = await open();
    const redeems = record(page, "/auth/bootstrap/token", "POST");
    const reads = record(page, "/ui/api/v1/profiles", "GET");
    const url = await bootUrl(context);
    assert.match(url, /#boot=/);
    await page.goto(url);
    await page.locator('[data-testid="profile-list"] li').first().waitFor();
    assert.equal(redeems.length, 1);
    const session = JSON.parse(await page.evaluate(() => localStorage.getItem("cv:agent:session")));
    assert.ok(session.accessToken);
    assert.equal(reads[0].headers()["x-cva-token"], session.accessToken);
    const calls = await page.evaluate(() => window.desktopCalls);
    assert.deepEqual(calls.find((call) => call.name === "StartProfilesEvents")?.args, [session.accessToken]);
    assert.equal(await page.evaluate(() => localStorage.getItem("cv:agent:platform")), "desktop");
    // The desktop host selects nothing by itself.
    assert.equal(await page.locator('[data-testid="profile-list"] [aria-current="true"]').count(), 0);
    await screenshot(page, "desktop-signed-in");
    await context.close();
  });

  it("refreshes once for two reads answered 401 together and repeats both", async () => {
    const { context, page } = await open();
    const refreshes = record(page, "/auth/refresh", "POST");
    const tokens = { "/profiles": [], "/user/config": [] };
    // The first read of each is held until both have arrived, then both are answered 401.
    let bothArrived;
    const together = new Promise((resolve) => (bothArrived = resolve));
    for (const path of Object.keys(tokens)) {
      await page.route(`**/ui/api/v1${path}`, async (route) => {
        tokens[path].push(route.request().headers()["x-cva-token"]);
        if (tokens[path].length > 1) return route.continue();
        if (Object.values(tokens).every((seen) => seen.length > 0)) bothArrived();
        await together;
        await route.fulfill({
          status: 401,
          contentType: "application/json",
          body: JSON.stringify({ status: "error", code: "unauthorized", message: "invalid or expired token" }),
        });
      });
    }
    await page.goto(await bootUrl(context));
    await page.locator('[data-testid="profile-list"] li').first().waitFor();
    await until(page, () => tokens["/user/config"].length === 2, "the repeated settings read");
    assert.equal(refreshes.length, 1);
    for (const [first, second] of Object.values(tokens)) {
      assert.ok(first && second && first !== second, "the repeat carries the refreshed token");
    }
    await context.close();
  });

  it("without a boot code shows instance_not_found for protected reads", async () => {
    const { context, page } = await open();
    const redeems = record(page, "/auth/bootstrap/token", "POST");
    await page.goto(daemon.url);
    await page.locator('[data-error-key="instance_not_found"]').first().waitFor();
    assert.equal(redeems.length, 0);
    await screenshot(page, "desktop-no-session");
    await context.close();
  });

  it("sends the automatic-connection choices", async () => {
    const { context, page } = await open({ "navigation:location": "settings" });
    const patches = record(page, "/user/config", "PATCH");
    await page.goto(await bootUrl(context));
    const automatic = page.getByRole("switch", { name: "Automatic connection" });
    await automatic.waitFor();
    await until(page, async () => !(await automatic.isDisabled()), "the settings read");
    await automatic.click();
    await until(page, () => patches.length === 1, "the mode's patch");
    const list = page.getByLabel("Connect at start");
    await list.selectOption("pa2");
    await until(page, () => patches.length === 2, "the profile's patch");
    await list.selectOption({ label: "Last active corva" });
    await until(page, () => patches.length === 3, "the last active choice's patch");
    assert.deepEqual(
      patches.map((request) => request.postDataJSON()),
      [
        { launchPreset: { mode: "resumeLastActive" } },
        { launchPreset: { mode: "specificProfile", profileId: "pa2" } },
        { launchPreset: { mode: "resumeLastActive", profileId: null } },
      ],
    );
    await screenshot(page, "desktop-settings");
    await context.close();
  });
});
