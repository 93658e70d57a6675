// The hall's page driven in headless Chromium (playwright-core against the Debian chromium):
// sign-in, counts, a live result, a failure's photos, markup in a name, sign-out.
// Environment: HALL_BASE, PUSH_RESULT (sends a result as a station), CHROMIUM.
"use strict";
const { chromium } = require("playwright-core");
const { execFileSync } = require("node:child_process");
const assert = require("node:assert/strict");

const base = process.env.HALL_BASE;
const push = (...args) => execFileSync(process.env.PUSH_RESULT, args.map(String), { stdio: "inherit" });

async function signIn(page, login, password) {
  await page.goto(base + "/login");
  await page.fill("#login", login);
  await page.fill("#password", password);
  await Promise.all([page.waitForNavigation(), page.click("#signin")]);
}

let shown = null; // the page whose text a failed step prints

async function step(name, fn) {
  const t = Date.now();
  try {
    await fn();
    console.log(`ok   ${name} (${Date.now() - t} ms)`);
  } catch (e) {
    console.log(`FAIL ${name}`);
    if (shown) console.log(`     at ${shown.url()}:\n${(await shown.content()).slice(0, 3000)}`);
    throw e;
  }
}

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  const alerts = [];
  try {
    const context = await browser.newContext({ locale: "zh-CN" });
    const page = await context.newPage();
    shown = page;
    page.on("dialog", (d) => {
      alerts.push(d.message());
      d.dismiss();
    });
    const elsewhere = []; // the page loads everything from the hall's program
    page.on("request", (r) => {
      if (!r.url().startsWith(base + "/")) elsewhere.push(r.url());
    });

    await step("nothing without sign-in: page, data, photos, stream", async () => {
      await page.goto(base + "/");
      assert.equal(new URL(page.url()).pathname, "/login");
      for (const path of ["/api/overview", "/api/roster", "/api/failures", "/events",
                          "/api/photo?station=gate-2&id=1&time=2026-01-01%2000:00:00&which=card"]) {
        const res = await fetch(base + path);
        assert.equal(res.status, 401, path);
      }
    });

    await step("a form without its anti-forgery token is refused", async () => {
      const res = await fetch(base + "/login", {
        method: "POST",
        headers: { "content-type": "application/x-www-form-urlencoded" },
        body: "login=boss&password=bosspw",
        redirect: "manual",
      });
      assert.equal(res.status, 403);
      assert.equal(res.headers.get("set-cookie").includes("qv_session"), false);
    });

    await step("a station login and a wrong password are refused", async () => {
      await signIn(page, "station01", "st1pw");
      assert.equal(new URL(page.url()).pathname, "/login");
      assert.match(await page.textContent("#message"), /不是考场管理员/);
      await signIn(page, "boss", "wrong");
      assert.match(await page.textContent("#message"), /用户名或密码不正确/);
      assert.equal((await context.cookies()).some((c) => c.name === "qv_session"), false);
    });

    await step("the supervisor signs in; the cookie is HttpOnly and SameSite=Strict", async () => {
      await signIn(page, "boss", "bosspw");
      assert.equal(new URL(page.url()).pathname, "/");
      const session = (await context.cookies()).find((c) => c.name === "qv_session");
      assert.ok(session);
      assert.equal(session.httpOnly, true);
      assert.equal(session.sameSite, "Strict");
      assert.equal(await page.evaluate(() => document.cookie.includes("qv_session")), false);
    });

    await step("the counts are right", async () => {
      // 3 verified (2 passed, 1 failed), 3 of 6 on the roster not yet verified
      await page.waitForFunction(() => document.getElementById("c-verified").textContent === "3");
      assert.equal(await page.textContent("#c-passed"), "2");
      assert.equal(await page.textContent("#c-failed"), "1");
      assert.equal(await page.textContent("#c-notyet"), "3");
      assert.equal(await page.textContent("#c-results"), "3");
      assert.equal(await page.locator("#chart canvas").count() > 0, true);
    });

    await step("a new result appears without a reload", async () => {
      await page.waitForFunction(() => document.getElementById("live").classList.contains("on"));
      let navigations = 0;
      page.on("framenavigated", () => navigations++);
      const t = Date.now();
      push(1, 3, "赵五", "110101199001011005", "PASS", 0.93);
      await page.waitForFunction(() => document.getElementById("latest").textContent.includes("赵五"),
                                 null, { timeout: 10000 });
      const ms = Date.now() - t;
      console.log(`     result on the page ${ms} ms after the station's insert began`);
      await page.waitForFunction(() => document.getElementById("c-verified").textContent === "4");
      assert.equal(await page.textContent("#c-notyet"), "2");
      assert.equal(navigations, 0);
    });

    await step("the stations: reached with its state, and silent ones unreachable", async () => {
      await page.click("nav button[data-tab=stations]");
      const rows = page.locator("#station-rows tr");
      await page.waitForFunction(() => document.querySelectorAll("#station-rows tr").length === 2);
      const first = await rows.nth(0).textContent();
      assert.match(first, /gate-1/);
      assert.match(first, /在线/);
      assert.match(first, /0\.820/);
      assert.match(await rows.nth(1).textContent(), /gate-2.*无法连接/);
    });

    await step("a name made of markup shows as text", async () => {
      await page.click("nav button[data-tab=roster]");
      await page.fill("#search", "<img");
      await page.waitForFunction(() => document.querySelectorAll("#roster-rows tr").length === 1);
      assert.equal(await page.locator("#roster-rows td:nth-child(2)").textContent(),
                   "<img src=x onerror=alert(1)>");
      assert.equal(await page.locator("#roster-rows img").count(), 0);
      await page.fill("#search", "");
      await page.selectOption("#filter", "notyet");
      await page.waitForFunction(() => document.querySelectorAll("#roster-rows tr").length === 2);
      await page.selectOption("#filter", "failed");
      await page.waitForFunction(() => document.querySelectorAll("#roster-rows tr").length === 1);
      assert.match(await page.textContent("#roster-rows"), /王三/);
    });

    await step("a failure shows both photos, its score, reason and the operator's decision", async () => {
      await page.click("nav button[data-tab=failures]");
      await page.waitForSelector("article.failure img.live");
      const sizes = await page.$$eval("article.failure img", (imgs) =>
        Promise.all(imgs.map((i) => i.decode().then(() => [i.className, i.naturalWidth]))));
      assert.deepEqual(sizes, [["card", 8], ["live", 8]]);
      const text = await page.textContent("article.failure");
      assert.match(text, /王三/);
      assert.match(text, /0\.410/);
      assert.match(text, /相似度低于阈值|未通过/);
      assert.match(text, /人工核验通过（张三，容貌变化）/);
      // A failure arriving while the list is open joins it live.
      push(2, 2, "钱六", "110101199001011006", "FAIL", 0.2);
      await page.waitForFunction(() => document.querySelectorAll("article.failure").length === 2,
                                 null, { timeout: 10000 });
    });

    await step("signing out ends the session", async () => {
      const before = (await context.cookies()).find((c) => c.name === "qv_session").value;
      await Promise.all([page.waitForURL(base + "/login"), page.click("#signout button")]);
      await page.goto(base + "/");
      assert.equal(new URL(page.url()).pathname, "/login");
      const replay = await fetch(base + "/api/overview", { headers: { cookie: `qv_session=${before}` } });
      assert.equal(replay.status, 401);
    });

    await step("over HTTPS the cookies are Secure and the browser is told to stay on HTTPS", async () => {
      const tls = await browser.newContext({ ignoreHTTPSErrors: true });
      const res = await tls.request.get(process.env.HALL_TLS_BASE + "/login");
      assert.equal(res.status(), 200);
      assert.match(res.headers()["set-cookie"], /HttpOnly; SameSite=Strict; Secure/);
      assert.match(res.headers()["strict-transport-security"], /max-age=/);
      const plain = await fetch(process.env.HALL_TLS_BASE.replace("https:", "http:") + "/login").catch(() => null);
      assert.equal(plain === null || plain.status >= 400, true);
      await tls.close();
    });

    assert.deepEqual(alerts, []);
    assert.deepEqual(elsewhere, []);
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
