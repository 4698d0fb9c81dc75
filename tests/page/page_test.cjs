// bgrm serve's web page in Debian's chromium, headless, driven by
// puppeteer-core: loads /, picks a photo, waits for the cut-out, checks that
// it is shown at the photo's size and can be downloaded, switches to the
// mask, and saves a screenshot. No request may leave the server.
//
// usage: node page_test.cjs DRIVER_DIR BGRM MODEL PHOTO SCREENSHOT
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { createRequire } = require("module");

const [driverDir, bgrm, model, photo, screenshot] = process.argv.slice(2);
if (!screenshot) {
  console.error("usage: node page_test.cjs DRIVER_DIR BGRM MODEL PHOTO SCREENSHOT");
  process.exit(2);
}
const puppeteer = createRequire(path.resolve(driverDir, "package.json"))("puppeteer-core");
const CHROMIUM = "/usr/bin/chromium";
const STEP_MS = 60000;

function fail(message) {
  throw new Error(message);
}

// PNG width and height from the IHDR chunk.
function pngSize(bytes) {
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

function startServer() {
  const server = spawn(bgrm, ["serve", "--listen", "127.0.0.1:0", "-j", "1", "-m", model],
                       { stdio: ["ignore", "ignore", "pipe"] });
  return new Promise((resolve, reject) => {
    let seen = "";
    const timer = setTimeout(() => reject(new Error(`server did not start: ${seen}`)), STEP_MS);
    server.stderr.on("data", (chunk) => {
      seen += chunk;
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(seen);
      if (match) {
        clearTimeout(timer);
        resolve({ server, url: match[1] });
      }
    });
    server.on("exit", (code) => reject(new Error(`server exited with ${code}: ${seen}`)));
  });
}

async function waitForResult(page) {
  await page.waitForSelector('#result[data-done="1"]', { timeout: STEP_MS });
  return page.$eval("#result", (img) => ({
    width: img.naturalWidth, height: img.naturalHeight, shown: !img.hidden && img.offsetWidth > 0,
    src: img.src, status: document.getElementById("status").textContent,
  }));
}

async function main() {
  const [width, height] = pngSize(fs.readFileSync(photo));
  const { server, url } = await startServer();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "bgrm-page-test-"));
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: CHROMIUM, headless: true, userDataDir: profile,
      // The sandbox needs user namespaces, which a root test run lacks.
      args: ["--no-sandbox", "--no-first-run", "--disable-gpu"],
      defaultViewport: { width: 1100, height: 760 },
    });
    const page = await browser.newPage();
    const elsewhere = [];
    page.on("request", (request) => {
      const target = request.url();
      if (!target.startsWith(url) && !target.startsWith("blob:") && !target.startsWith("data:")) elsewhere.push(target);
    });
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));

    await page.goto(url, { waitUntil: "load", timeout: STEP_MS });
    const input = await page.$("#file");
    await input.uploadFile(photo);
    const cutout = await waitForResult(page);
    if (!cutout.shown) fail("the cut-out is not shown");
    if (cutout.width !== width || cutout.height !== height)
      fail(`the cut-out is ${cutout.width} x ${cutout.height}, the photo ${width} x ${height}`);
    if (!cutout.status.startsWith("Done")) fail(`status: ${cutout.status}`);
    const download = await page.$eval("#download", (a) => ({ href: a.href, disabled: a.getAttribute("aria-disabled"),
                                                             name: a.download }));
    if (!download.href.startsWith("blob:") || download.disabled !== "false") fail("no download offered");
    if (download.name !== path.basename(photo).replace(/\.[^.]*$/, "") + ".png") fail(`download name ${download.name}`);
    const original = await page.$eval("#original", (img) => !img.hidden && img.naturalWidth);
    if (original !== width) fail("the original is not shown");
    await page.screenshot({ path: screenshot });

    // The mask: a new request, a new picture of the same size.
    await page.click('input[name="kind"][value="mask"]');
    await page.waitForFunction((old) => document.getElementById("result").src !== old &&
                                        document.getElementById("result").dataset.done === "1",
                               { timeout: STEP_MS }, cutout.src);
    const mask = await waitForResult(page);
    if (mask.width !== width) fail("the mask has the wrong size");

    // A file that is not an image: the server's reason is shown.
    const text = path.join(profile, "notes.png");
    fs.writeFileSync(text, "just words\n");
    await input.uploadFile(text);
    await page.waitForFunction(() => document.getElementById("status").classList.contains("error"),
                               { timeout: STEP_MS });
    const reason = await page.$eval("#status", (s) => s.textContent);
    if (!reason.includes("400") || !reason.includes("not an image")) fail(`error shown: ${reason}`);

    if (elsewhere.length) fail(`requests left the server: ${elsewhere.join(", ")}`);
    if (errors.length) fail(`page errors: ${errors.join("; ")}`);
    console.log(`page: cut-out ${cutout.width} x ${cutout.height} shown, mask shown, error shown; screenshot ${screenshot}`);
  } finally {
    if (browser) await browser.close();
    server.kill("SIGTERM");
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(`page test: ${error.message}`);
  process.exit(1);
});
