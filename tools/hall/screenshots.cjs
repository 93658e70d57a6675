// The hall's page for the README: the overview and the failures, in headless Chromium.
//   run by tools/screenshot-hall.sh (through tests/hall/hall_browser_test.sh --screenshots)
"use strict";
const { chromium } = require("playwright-core");
const { execFileSync } = require("node:child_process");
const path = require("node:path");

const base = process.env.HALL_BASE;
const out = process.argv[2];

(async () => {
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM, args: ["--no-sandbox", "--disable-gpu"] });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 }, locale: "zh-CN" });
    await page.goto(base + "/login");
    await page.fill("#login", "boss");
    await page.fill("#password", "bosspw");
    await Promise.all([page.waitForNavigation(), page.click("#signin")]);
    await page.waitForFunction(() => document.getElementById("live").classList.contains("on"));
    execFileSync(process.env.PUSH_RESULT, ["1", "90", "钱六", "110101199001011006", "FAIL", "0.52"]);
    await page.waitForFunction(() => document.getElementById("latest").textContent.includes("钱六"));
    await page.waitForTimeout(1500); // the counts follow within a second
    await page.screenshot({ path: path.join(out, "hall-overview.png") });
    await page.click("nav button[data-tab=failures]");
    await page.waitForSelector("article.failure img.live");
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(out, "hall-failures.png") });
    await page.click("nav button[data-tab=stations]");
    await page.waitForSelector("#station-rows tr");
    await page.screenshot({ path: path.join(out, "hall-stations.png") });
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
