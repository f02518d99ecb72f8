// What the page refuses: being framed by another origin, and device-reported schemes and host
// names in inventory actions; with the inventory's paging and the support dialog's checks.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, describe, it } from "node:test";
import { browserFixture } from "./fixtures.mjs";
import { Daemon, launch, newContext, record, screenshot, until } from "./harness.mjs";

describe("the page's mends", () => {
  let daemon;
  let browser;
  let framer;
  before(async () => {
    daemon = await Daemon.start(browserFixture());
    browser = await launch();
    framer = createServer((_req, res) => {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end(
        `<!doctype html><title>framer</title><p>outer page</p><iframe name="corvanet" src="${daemon.url}" width="800" height="500"></iframe>`,
      );
    });
    await new Promise((resolve) => framer.listen(0, "127.0.0.1", resolve));
  });
  after(async () => {
    framer?.close();
    await browser?.close();
    await daemon?.close();
  });

  async function open(init = {}) {
    const context = await newContext(browser, init);
    return { context, page: await context.newPage() };
  }

  it("stays blocked inside a frame of another loopback origin", async () => {
    const { context, page } = await open();
    const apiReads = [];
    page.on("request", (request) => new URL(request.url()).pathname.startsWith("/ui/api/") && apiReads.push(request));
    await page.goto(`http://127.0.0.1:${framer.address().port}/`);
    await page.getByText("outer page").waitFor();
    await until(page, () => page.frames().length === 2 && page.frames()[1].url() !== "about:blank", "the frame's navigation");
    const frame = page.frame({ name: "corvanet" });
    await page.waitForLoadState("load");
    assert.notEqual(frame.url(), daemon.url, "the UI's document was shown in the frame");
    assert.equal(apiReads.length, 0);
    await screenshot(page, "mend-framed");
    await context.close();
  });

  it("offers endpoints and safe URLs for reported services and pages by Load More", async () => {
    const { context, page } = await open({ "selected:profile": "p-office" });
    const pages = record(page, "/connectivity-targets/t-lan/devices", "GET");
    await page.goto(daemon.url);
    await page.locator('[data-serial="n-gw"] button[aria-expanded]').click();
    await page.locator('[data-target-id="t-lan"]').getByRole("button", { name: "Devices" }).click();
    const inventory = page.locator('[data-testid="inventory"]');
    const evil = inventory.locator('[data-device-id="d-evil"]');
    await evil.waitFor();
    assert.equal(await evil.locator("button[data-copy]").getAttribute("data-copy"), "10.0.0.5:8080");
    assert.equal(await page.locator('a[href^="javascript:" i]').count(), 0);
    assert.ok(!(await inventory.innerText()).includes("rm -rf"));
    assert.equal(await inventory.locator('[data-device-id="d-v6"] a').getAttribute("href"), "https://[fd00::5]:443");
    assert.equal(await inventory.locator('[data-device-id="d-ssh"] button[data-copy]').getAttribute("data-copy"), "ssh nas.lan");
    assert.equal(new URL(pages[0].url()).search, "?limit=200&offset=0");
    await screenshot(page, "mend-inventory");

    const more = inventory.getByRole("button", { name: "Load More" });
    assert.equal(await inventory.locator("[data-device-id]").count(), 200);
    await more.click();
    await until(page, async () => (await inventory.locator("[data-device-id]").count()) === 201, "the second page");
    assert.equal(new URL(pages[pages.length - 1].url()).search, "?limit=200&offset=200");
    assert.equal(await more.count(), 0);
    await context.close();
  });

  it("checks the support form and shows the submission", async () => {
    const { context, page } = await open({ "navigation:location": "settings" });
    await page.goto(daemon.url);
    await page.getByRole("button", { name: "Send diagnostics" }).click();
    const dialog = page.getByRole("dialog");
    const send = dialog.getByRole("button", { name: "Send", exact: true });
    await dialog.locator('input[name="title"]').fill("t".repeat(201));
    assert.ok(await send.isDisabled());
    await dialog.locator('input[name="title"]').fill("t".repeat(200));
    assert.ok(await send.isEnabled());
    await dialog.locator('input[name="customerEmail"]').fill("me @example.com");
    await dialog.locator('[data-problem="email_invalid"]').waitFor();
    assert.ok(await send.isDisabled());
    await dialog.locator('input[name="customerEmail"]').fill("me@example.com");
    await dialog.locator("textarea").fill("The tunnel drops at noon.");
    const answer = page.waitForResponse((response) => response.url().endsWith("/diagnostics/support"));
    await send.click();
    const body = await (await answer).json();
    const sent = await dialog.locator('[data-testid="support-sent"]').innerText();
    const [call] = daemon.calls("SendSupportDiagnostics");
    assert.equal(body.data.id, call.args.id);
    assert.ok(sent.includes(body.data.id) && sent.includes(body.data.sentAt), sent);
    assert.deepEqual([call.args.title, call.args.customerEmail], ["t".repeat(200), "me@example.com"]);
    await screenshot(page, "diagnostics-sent");
    await context.close();
  });
});
