// SPDX-License-Identifier: MIT
// bgrm serve's web page in Debian's chromium, headless, driven by
// puppeteer-core, through each state a person sees: empty, working (the
// request is held by the test until the screenshot is taken, so nothing
// depends on how long the model takes), done, cancelled, and an error, after
// which the page keeps working. In every state no picture may be broken.
// A colour pick selects "over"; a photo dropped outside the drop zone is
// taken. Screenshots of the empty, working, done and error states go to
// SCREENSHOT_DIR. No request may leave the server.
//
// usage: node page_test.cjs DRIVER_DIR BGRM MODEL PHOTO SCREENSHOT_DIR
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { createRequire } = require("module");

const [driverDir, bgrm, model, photo, screenshots] = process.argv.slice(2);
if (!screenshots) {
  console.error("usage: node page_test.cjs DRIVER_DIR BGRM MODEL PHOTO SCREENSHOT_DIR");
  process.exit(2);
}
const puppeteer = createRequire(path.resolve(driverDir, "package.json"))("puppeteer-core");
const CHROMIUM = "/usr/bin/chromium";
// Every wait is for something the page or the server does; only a fault
// reaches this cap, which is generous for a loaded machine.
const CAP_MS = 600000;

let server = null;  // the bgrm serve this test started, ended on every path
let step = "starting";  // what the test was doing, for a failure's message
process.on("exit", () => { if (server && server.exitCode === null) server.kill("SIGKILL"); });

function fail(message) {
  throw new Error(message);
}

// PNG width and height from the IHDR chunk.
function pngSize(bytes) {
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

function startServer() {
  // setpriv: the server is killed if this test is (its workers follow it).
  server = spawn("setpriv", ["--pdeathsig", "KILL", "--", bgrm, "serve", "--listen", "127.0.0.1:0", "-j", "1",
                             "-m", model], { stdio: ["ignore", "ignore", "pipe"] });
  return new Promise((resolve, reject) => {
    let seen = "";
    server.stderr.on("data", (chunk) => {
      seen += chunk;
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(seen);
      if (match) resolve(match[1]);
    });
    server.on("exit", (code) => reject(new Error(`server exited with ${code}: ${seen}`)));
  });
}

async function stopServer() {
  if (!server || server.exitCode !== null) return;
  const exited = new Promise((resolve) => server.on("exit", resolve));
  server.kill("SIGTERM");
  const timer = setTimeout(() => server.kill("SIGKILL"), CAP_MS);
  await exited;
  clearTimeout(timer);
}

// Pictures that are shown but did not load: what a broken-image icon is.
function brokenPictures(page) {
  return page.$$eval("img", (images) => images
    .filter((img) => img.offsetWidth > 0 && img.offsetHeight > 0 && (!img.complete || img.naturalWidth === 0))
    .map((img) => img.id || img.alt));
}

async function expectNoBrokenPicture(page, state) {
  const broken = await brokenPictures(page);
  if (broken.length) fail(`${state}: broken pictures: ${broken.join(", ")}`);
}

async function waitForResult(page, oldSrc) {
  await page.waitForFunction((old) => {
    const img = document.getElementById("result");
    return img.dataset.done === "1" && img.src !== old;
  }, { timeout: CAP_MS }, oldSrc || "");
  return page.$eval("#result", (img) => ({
    width: img.naturalWidth, height: img.naturalHeight, shown: !img.hidden && img.offsetWidth > 0,
    src: img.src, status: document.getElementById("status").textContent,
  }));
}

async function waitForError(page) {
  await page.waitForFunction(() => document.getElementById("status").classList.contains("error"),
                             { timeout: CAP_MS });
  return page.$eval("#status", (s) => s.textContent);
}

async function main() {
  const [width, height] = pngSize(fs.readFileSync(photo));
  const url = await startServer();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "bgrm-page-test-"));
  fs.mkdirSync(screenshots, { recursive: true });
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: CHROMIUM, headless: true, userDataDir: profile,
      // The sandbox needs user namespaces, which a root test run lacks.
      args: ["--no-sandbox", "--no-first-run", "--disable-gpu"],
      defaultViewport: { width: 1100, height: 760 },
      protocolTimeout: CAP_MS,
    });
    const page = await browser.newPage();
    page.setDefaultTimeout(CAP_MS);
    const elsewhere = [];
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));

    // Image requests can be held: the test then decides when they go on.
    let holding = null;
    await page.setRequestInterception(true);
    page.on("request", (request) => {
      const target = request.url();
      if (!target.startsWith(url) && !target.startsWith("blob:") && !target.startsWith("data:")) {
        elsewhere.push(target);
        return request.abort();
      }
      if (holding && target.includes("/v1/remove")) {
        const hold = holding;
        holding = null;
        return hold(request);
      }
      return request.continue();
    });
    const hold = () => new Promise((resolve) => { holding = resolve; });

    step = "empty";
    await page.goto(url, { waitUntil: "load", timeout: CAP_MS });
    await expectNoBrokenPicture(page, "empty");
    await page.screenshot({ path: path.join(screenshots, "page-empty.png") });

    // Working: the request is held until the screenshot is taken.
    step = "working";
    const input = await page.$("#file");
    let held = hold();
    await input.uploadFile(photo);
    let request = await held;
    await page.waitForSelector("#working:not([hidden])");
    await expectNoBrokenPicture(page, "working");
    const workingText = await page.$eval("#working", (w) => w.textContent);
    if (!workingText.includes("Removing the background")) fail(`working state says: ${workingText}`);
    await page.screenshot({ path: path.join(screenshots, "page-working.png") });
    await request.continue();

    step = "done";
    const cutout = await waitForResult(page);
    if (!cutout.shown) fail("the cut-out is not shown");
    if (cutout.width !== width || cutout.height !== height)
      fail(`the cut-out is ${cutout.width} x ${cutout.height}, the photo ${width} x ${height}`);
    if (!cutout.status.startsWith("Done")) fail(`status: ${cutout.status}`);
    if (!(await page.$eval("#working", (w) => w.hidden))) fail("still working when done");
    const download = await page.$eval("#download", (a) => ({ href: a.href, disabled: a.getAttribute("aria-disabled"),
                                                             name: a.download }));
    if (!download.href.startsWith("blob:") || download.disabled !== "false") fail("no download offered");
    if (download.name !== path.basename(photo).replace(/\.[^.]*$/, "") + ".png") fail(`download name ${download.name}`);
    const original = await page.$eval("#original", (img) => !img.hidden && img.naturalWidth);
    if (original !== width) fail("the original is not shown");
    await expectNoBrokenPicture(page, "done");
    await page.screenshot({ path: path.join(screenshots, "page-done.png") });

    // Picking a colour selects "over" and shows the photo over it.
    step = "over a colour";
    await page.$eval("#colour", (c) => {
      c.value = "#336699";
      c.dispatchEvent(new Event("input", { bubbles: true }));
      c.dispatchEvent(new Event("change", { bubbles: true }));
    });
    const over = await waitForResult(page, cutout.src);
    if (!(await page.$eval('input[name="kind"][value="background"]', (r) => r.checked)))
      fail("picking a colour did not select 'over'");
    if (over.width !== width) fail(`the result over a colour has the wrong size: ${JSON.stringify(over)}`);

    // The edge choices go into the request, and come off it again.
    step = "edges";
    let shownSrc = over.src;
    for (const [box, field] of [["#refine", "refine=1"], ["#decontaminate", "decontaminate=1"]]) {
      for (const on of [true, false]) {
        held = hold();
        await page.click(box);
        request = await held;
        if (request.url().includes(field) !== on) fail(`${box} ${on ? "on" : "off"}: asked for ${request.url()}`);
        await request.continue();
        const edged = await waitForResult(page, shownSrc);
        if (edged.width !== width) fail(`the result with ${box} has the wrong size`);
        shownSrc = edged.src;
      }
    }

    // Cancel while working: the request is abandoned, nothing broken is shown.
    step = "cancel";
    held = hold();
    await page.click('input[name="kind"][value="mask"]');
    request = await held;
    await page.waitForSelector("#working:not([hidden])");
    await page.click("#cancel");
    await page.waitForSelector("#working", { hidden: true });
    const cancelled = await page.$eval("#status", (s) => s.textContent);
    if (!cancelled.startsWith("Cancelled")) fail(`after cancel: ${cancelled}`);
    await expectNoBrokenPicture(page, "cancelled");
    await request.abort().catch(() => {});

    // A file that is not an image: a plain reason, and no broken picture.
    step = "error";
    const text = path.join(profile, "notes.png");
    fs.writeFileSync(text, "just words\n");
    await input.uploadFile(text);
    const reason = await waitForError(page);
    if (!reason.includes("not a photo")) fail(`error shown: ${reason}`);
    if (/image\/\*|octet-stream|multipart|400/.test(reason)) fail(`jargon in the error: ${reason}`);
    await page.waitForFunction(() => document.getElementById("original").hidden);
    await expectNoBrokenPicture(page, "error");
    await page.screenshot({ path: path.join(screenshots, "page-error.png") });

    step = "drop after the error";
    // It keeps working after the error: a photo dropped outside the drop
    // zone is taken, and the browser does not open it instead.
    const bytes = fs.readFileSync(photo).toString("base64");
    const taken = await page.evaluate((b64) => {
      const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const transfer = new DataTransfer();
      transfer.items.add(new File([data], "dropped.png", { type: "image/png" }));
      const target = document.querySelector("header");
      target.dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: transfer }));
      return !target.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: transfer }));
    }, bytes);
    if (!taken) fail("a drop outside the zone was left to the browser");
    const dropped = await waitForResult(page, shownSrc);
    if (dropped.width !== width) fail("the dropped photo's mask has the wrong size");
    const shown = await page.$eval("#status", (s) => s.textContent);
    if (!shown.startsWith("Done")) fail(`after the drop: ${shown}`);
    await expectNoBrokenPicture(page, "after the error");

    if (elsewhere.length) fail(`requests left the server: ${elsewhere.join(", ")}`);
    if (errors.length) fail(`page errors: ${errors.join("; ")}`);
    console.log(`page: empty, working, done, over a colour, the edge choices, cancelled, error and a drop after it; ` +
                `screenshots in ${screenshots}`);
  } finally {
    if (browser) await browser.close().catch(() => {});
    await stopServer();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch(async (error) => {
  console.error(`page test, ${step}: ${error.message}`);
  await stopServer();
  process.exit(1);
});
