// A browser through the web proxy: Debian's Chromium (playwright-core) with every name of the
// ingress domain mapped to the proxy's address. Prints "ok" when every step held.
// Usage: node browser.mjs PLAYWRIGHT_CORE_DIR SCREENSHOT_DIR
import { join } from "node:path";

const [playwrightDir, shots] = process.argv.slice(2);
const { chromium } = await import(join(playwrightDir, "index.mjs"));
// How long a step may take before the test gives up (not a measure of anything).
const LIMIT = 60_000;

const browser = await chromium.launch({
  executablePath: process.env.CV_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--host-resolver-rules=MAP example.test 127.0.0.1, MAP *.example.test 127.0.0.1"],
});
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(LIMIT);

  // A service asks for sign-in on the bare domain first.
  await page.goto("http://node-8081.example.test:8080/app");
  await page.waitForSelector("input[name=username]");
  if (!page.url().startsWith("http://example.test:8080/?ref=")) throw new Error(`at ${page.url()}`);
  await page.screenshot({ path: join(shots, "webproxy-signin.png") });

  // Signing in returns to the service.
  await page.fill("input[name=username]", "alice@example.test");
  await page.fill("input[name=password]", "right");
  await page.click("button[type=submit]");
  await page.waitForURL("http://node-8081.example.test:8080/app", { timeout: LIMIT });
  if (!(await page.content()).includes('"path": "/app"')) throw new Error("no answer of the service");

  // The cookie holds for every name under the domain.
  await page.goto("http://node-443.example.test:8080/tls");
  if (!(await page.content()).includes('"path": "/tls"')) throw new Error("no answer over TLS");

  // Signed in, the bare domain lists the services; Logout brings the form back.
  await page.goto("http://example.test:8080/");
  await page.waitForSelector("text=Logout");
  await page.screenshot({ path: join(shots, "webproxy-nodes.png") });
  await page.click("text=Logout");
  await page.waitForSelector("input[name=username]");
  await page.goto("http://node-8081.example.test:8080/again");
  await page.waitForSelector("input[name=username]");
  console.log("ok");
} finally {
  await browser.close();
}
