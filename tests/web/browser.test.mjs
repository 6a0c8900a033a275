// The page in a real browser, headless: a folder of CUT and PAL files opened
// as a gallery, a picture viewed and saved as PNG, and a PNG turned into a
// CUT and PAL pair, each checked against cutconv and the module.
//
//   WEB_DIR=build-wasm/web BROWSER=chromium|firefox BROWSER_PATH=/usr/bin/chromium CUTCONV=... \
//     SCREENSHOTS=build/web-screenshots node --test tests/web/browser.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createRequire } from 'node:module';

import { writePng } from './png_writer.mjs';

const root = fileURLToPath(new URL('../..', import.meta.url));
// The page as the wasm build stages it: the files a static server gives.
const web = process.env.WEB_DIR ?? join(root, 'build-wasm/web');
const cut = await import(pathToFileURL(join(web, 'cutfilter.js')));
const { rgbaFromPng } = await import(pathToFileURL(join(web, 'png.js')));
// puppeteer-core is the web package's development dependency (npm ci in hosts/web/).
const puppeteer = createRequire(join(root, 'hosts/web/package.json'))('puppeteer-core');
const browserName = process.env.BROWSER ?? 'chromium';
const browserPath = process.env.BROWSER_PATH ?? `/usr/bin/${browserName === 'firefox' ? 'firefox-esr' : 'chromium'}`;
const cutconv = process.env.CUTCONV ?? join(root, 'build/hosts/cutconv/cutconv');
const screenshots = process.env.SCREENSHOTS ?? join(root, 'build/web-screenshots');
const scratch = mkdtempSync(join(tmpdir(), 'cutfilter-browser-'));
const folder = join(scratch, 'pictures');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };
let server;
let origin;
let browser;
let requests = [];

// The page's own files, as any static file server gives them.
function serve(request, response) {
  const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname)).replace(/^\/+/, '');
  requests.push(path);
  const file = join(web, path === '' ? 'index.html' : path);
  if (!file.startsWith(web + '/') || path.includes('node_modules')) {
    response.writeHead(404).end();
    return;
  }
  try {
    const body = readFileSync(file);
    response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body);
  } catch {
    response.writeHead(404).end();
  }
}

function lineRecord(tokens) {
  const body = [...tokens.flat(), 0];
  return [body.length & 0xff, body.length >> 8, ...body];
}

before(async () => {
  mkdirSync(folder);
  mkdirSync(screenshots, { recursive: true });
  copyFileSync(join(root, 'examples/sample.cut'), join(folder, 'sample.cut'));
  copyFileSync(join(root, 'examples/sample.PAL'), join(folder, 'sample.pal')); // found ignoring case
  // A damaged file: its second row's record holds a run past the width.
  const good = lineRecord([[0x84, 5]]); // a run of 4
  const bad = lineRecord([[0x86, 5]]);
  writeFileSync(join(folder, 'damaged.cut'), Uint8Array.from([4, 0, 3, 0, 0, 0, ...good, ...bad, ...good]));
  copyFileSync(join(root, 'examples/sample.PAL'), join(folder, 'DAMAGED.PAL'));
  const { cut: lonely } = await cut.encode({ width: 3, height: 2, indices: Uint8Array.of(0, 64, 128, 192, 255, 1), palette: new Uint8Array(768) });
  writeFileSync(join(folder, 'no-palette.cut'), lonely);
  // A file cut short inside its last record.
  writeFileSync(join(folder, 'short.cut'), lonely.subarray(0, lonely.length - 1));
  writeFileSync(join(folder, 'notes.txt'), 'not a picture');
  server = createServer(serve);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  const chromium = browserName !== 'firefox';
  const args = chromium
    ? ['--headless=new', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync']
    : [];
  // Chromium will not start as root without its sandbox off; users are not root.
  if (chromium && process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ browser: chromium ? 'chrome' : 'firefox', executablePath: browserPath, headless: true, args });
});

after(async () => {
  await browser?.close();
  server?.close();
  rmSync(scratch, { recursive: true, force: true });
});

// A page whose downloads are kept: each link the page clicks to save a
// file hands its blob over here instead.
async function openPage(from = browser) {
  const page = await from.newPage();
  await page.setViewport({ width: 1000, height: 900 });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.evaluateOnNewDocument(() => {
    window.savedFiles = [];
    const blobs = new Map();
    const createObjectURL = URL.createObjectURL;
    URL.createObjectURL = (blob) => {
      const url = createObjectURL(blob);
      blobs.set(url, blob);
      return url;
    };
    const click = HTMLAnchorElement.prototype.click;
    HTMLAnchorElement.prototype.click = function () {
      if (!this.download) return click.call(this);
      const name = this.download;
      const blob = blobs.get(this.href);
      window.savedFiles.push(blob.arrayBuffer().then((bytes) => ({ name, bytes: [...new Uint8Array(bytes)] })));
    };
  });
  await page.goto(`${origin}/index.html`);
  return { page, errors };
}

async function savedFiles(page, count) {
  await page.waitForFunction((n) => window.savedFiles.length >= n, {}, count);
  return (await page.evaluate(() => Promise.all(window.savedFiles))).map(({ name, bytes }) => ({ name, bytes: Uint8Array.from(bytes) }));
}

// The files of a ZIP archive whose entries are stored, by name, read from
// the local headers.
function storedEntries(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const entries = new Map();
  for (let at = 0; view.getUint32(at, true) === 0x04034b50; ) {
    assert.equal(view.getUint16(at + 8, true), 0, 'an entry is not stored');
    const size = view.getUint32(at + 18, true);
    const nameLength = view.getUint16(at + 26, true);
    const data = at + 30 + nameLength + view.getUint16(at + 28, true);
    entries.set(new TextDecoder().decode(bytes.subarray(at + 30, at + 30 + nameLength)), bytes.subarray(data, data + size));
    at = data + size;
  }
  return entries;
}

// The folder on the folder input; Firefox's driver sets only files, so
// there the folder's files go on the files input.
async function setFolder(page) {
  if (browserName === 'firefox') {
    const names = ['sample.cut', 'sample.pal', 'damaged.cut', 'DAMAGED.PAL', 'no-palette.cut', 'short.cut', 'notes.txt'];
    await (await page.$('#files')).uploadFile(...names.map((name) => join(folder, name)));
  } else {
    await (await page.$('#folder')).uploadFile(folder);
  }
  await page.waitForSelector('body[data-state="opened"]');
}

test(`${browserName}: the gallery, the viewer and Save as PNG`, async () => {
  const { page, errors } = await openPage();
  const made = spawnSync(cutconv, ['to-png', '-q', '-f', join(folder, 'sample.cut'), join(scratch, 'sample-by-cutconv.png')], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  requests = [];
  await setFolder(page);
  const items = await page.$$eval('#gallery li', (lis) => lis.map((li) => ({ marks: li.dataset.marks, label: li.firstChild.getAttribute('aria-label') })));
  assert.equal(items.length, 4, JSON.stringify(items));
  assert.match(await page.$eval('#progress', (p) => p.textContent), /^4 CUT pictures\.$/);
  const prefix = browserName === 'firefox' ? '' : 'pictures/';
  const byName = Object.fromEntries(items.map((item) => [item.label.split(',')[0].replace(prefix, ''), item]));
  assert.equal(byName['sample.cut'].marks, '');
  assert.equal(byName['sample.cut'].label, `${prefix}sample.cut, 640 × 480`);
  assert.equal(byName['no-palette.cut'].marks, 'grey');
  assert.equal(byName['damaged.cut'].marks, 'damaged');
  assert.match(byName['damaged.cut'].label, /damaged at row 1 of 3: damaged line record$/);
  assert.match(byName['short.cut'].marks, /damaged/);
  assert.match(byName['short.cut'].label, /cut short at row 1 of 2$/);
  await page.screenshot({ path: join(screenshots, `gallery-${browserName}.png`), fullPage: true });
  // A phone's width: everything still fits, nothing scrolls sideways.
  await page.setViewport({ width: 390, height: 844 });
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390), 'the page is wider than a phone');
  await page.screenshot({ path: join(screenshots, `gallery-phone-${browserName}.png`), fullPage: true });
  await page.setViewport({ width: 1000, height: 900 });

  // Keyboard: the first thumbnail, then the arrow key to the next, Enter.
  await page.focus('#gallery button');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label').split(',')[0]), `${prefix}sample.cut`);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#viewer:not([hidden])');
  assert.equal(await page.$eval('#viewer-info', (p) => p.textContent), `640 × 480 pixels · palette ${prefix}sample.pal`);
  const expected = await cut.decode(readFileSync(join(folder, 'sample.cut')), readFileSync(join(folder, 'sample.pal')));
  // The worker draws into the viewer's canvas; what it shows is read back
  // through a canvas of the page's own.
  const shown = await page.$eval('#picture', (canvas) => {
    const copy = new OffscreenCanvas(640, 480);
    const context = copy.getContext('2d');
    context.drawImage(canvas, 0, 0);
    return [...context.getImageData(0, 0, 640, 480).data];
  });
  assert.ok(Buffer.from(Uint8Array.from(shown)).equals(Buffer.from(expected.toRGBA().buffer)), 'the canvas holds other pixels');
  await page.$eval('#zoom', (zoom) => {
    zoom.value = '2';
    zoom.dispatchEvent(new Event('input'));
  });
  assert.equal(await page.$eval('#picture', (canvas) => canvas.style.width), '1280px');
  await page.screenshot({ path: join(screenshots, `viewer-${browserName}.png`) });

  await page.click('#save-png');
  const [png] = await savedFiles(page, 1);
  assert.equal(png.name, 'sample.png');
  const saved = await rgbaFromPng(png.bytes);
  assert.equal(saved.width, 640);
  assert.equal(saved.height, 480);
  assert.ok(Buffer.from(saved.rgba.buffer).equals(Buffer.from(expected.toRGBA().buffer)), 'the saved PNG holds other pixels');
  // Indexed as cutconv writes it: it converts back to the same CUT and PAL.
  writeFileSync(join(scratch, 'saved.png'), png.bytes);
  const back = spawnSync(cutconv, ['from-png', '-q', '-f', join(scratch, 'saved.png'), join(scratch, 'saved.cut')], { encoding: 'utf8' });
  assert.equal(back.status, 0, back.stderr);
  assert.ok(readFileSync(join(scratch, 'saved.cut')).equals(readFileSync(join(folder, 'sample.cut'))), 'the saved PNG gives another CUT file');
  assert.ok(readFileSync(join(scratch, 'saved.PAL')).equals(readFileSync(join(folder, 'sample.pal'))), 'the saved PNG gives another PAL file');
  assert.ok(png.bytes.length < 1.2 * readFileSync(join(scratch, 'sample-by-cutconv.png')).length, `the saved PNG is ${png.bytes.length} bytes`);

  // Save all as ZIP: a PNG for each picture, under its path.
  await page.click('#save-all');
  const [, archive] = await savedFiles(page, 2);
  assert.equal(archive.name, 'pictures.zip');
  const entries = storedEntries(archive.bytes);
  assert.deepEqual([...entries.keys()], ['damaged.png', 'no-palette.png', 'sample.png', 'short.png'].map((name) => prefix + name));
  const zipped = await rgbaFromPng(entries.get(`${prefix}sample.png`));
  assert.ok(Buffer.from(zipped.rgba.buffer).equals(Buffer.from(expected.toRGBA().buffer)), 'the zipped PNG holds other pixels');
  assert.deepEqual(errors, []);
  assert.ok(requests.every((path) => /^(index\.html|page\.js|worker\.js|cutfilter\.js|cutfilter\.wasm|png\.js|zip\.js|crc32\.js|style\.css|favicon\.ico)$/.test(path)), requests.join(' '));
  await page.close();
});

test(`${browserName}: PNG to CUT gives cutconv from-png bytes`, async () => {
  const { page, errors } = await openPage();
  const pngPath = join(scratch, 'stripes.png');
  const samples = Array.from({ length: 6 }, (_, y) => Array.from({ length: 9 }, (_, x) => (x + y) % 4));
  writeFileSync(pngPath, writePng({ width: 9, height: 6, colourType: 3, depth: 2, palette: [200, 0, 0, 0, 200, 0, 0, 0, 200, 9, 9, 9], samples }));
  const run = spawnSync(cutconv, ['from-png', pngPath, join(scratch, 'stripes.cut')], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const input = await page.$('#png');
  await input.uploadFile(pngPath);
  await page.waitForSelector('#save-cut:not([disabled])');
  assert.equal(await page.$eval('#convert-status', (p) => p.textContent), '9 × 6 pixels: ready as stripes.cut and stripes.PAL.');
  await page.click('#save-cut');
  const files = await savedFiles(page, 2);
  assert.deepEqual(files.map((f) => f.name), ['stripes.cut', 'stripes.PAL']);
  assert.ok(Buffer.from(files[0].bytes).equals(readFileSync(join(scratch, 'stripes.cut'))), 'the CUT file differs');
  assert.ok(Buffer.from(files[1].bytes).equals(readFileSync(join(scratch, 'stripes.PAL'))), 'the PAL file differs');

  // A picture CUT cannot hold is refused, in cutconv's words.
  const clear = join(scratch, 'clear.png');
  writeFileSync(clear, writePng({ width: 1, height: 1, colourType: 6, samples: [[1, 2, 3, 4]] }));
  await input.uploadFile(clear);
  await page.waitForFunction(() => /transparency/.test(document.getElementById('convert-status').textContent));
  assert.equal(await page.$eval('#convert-status', (p) => p.textContent), 'clear.png has transparency, which CUT cannot store');
  assert.equal(await page.$eval('#save-cut', (b) => b.disabled), true);
  assert.deepEqual(errors, []);
  await page.close();
});

test(`${browserName}: a second open while the first decodes shows only the second`, async () => {
  const { page, errors } = await openPage();
  const many = join(scratch, 'many');
  mkdirSync(many);
  const { cut: small } = await cut.encode({ width: 64, height: 48, indices: new Uint8Array(64 * 48).map((_, i) => i % 7), palette: new Uint8Array(768) });
  const names = Array.from({ length: 1000 }, (_, i) => join(many, `p${String(i).padStart(4, '0')}.cut`));
  for (const name of names) writeFileSync(name, small);
  const input = await page.$('#files');
  await input.uploadFile(...names);
  await page.waitForFunction(() => document.querySelectorAll('#gallery li').length > 0);
  // One black pixel, and a picture far wider than the window.
  const { cut: dot } = await cut.encode({ width: 1, height: 1, indices: new Uint8Array(1), palette: new Uint8Array(768) });
  writeFileSync(join(many, 'dot.cut'), dot);
  const { cut: wide } = await cut.encode({ width: 5000, height: 40, indices: new Uint8Array(5000 * 40).map((_, i) => i % 5), palette: new Uint8Array(768) });
  writeFileSync(join(many, 'wide.cut'), wide);
  await input.uploadFile(join(many, 'dot.cut'), join(folder, 'no-palette.cut'), join(folder, 'sample.cut'), join(folder, 'sample.pal'), join(many, 'wide.cut'));
  await page.waitForFunction(() => document.getElementById('progress').textContent === '4 CUT pictures.');
  // The first open's late thumbnails never reach the new gallery.
  await new Promise((resolve) => setTimeout(resolve, 500));
  const labels = await page.$$eval('#gallery button', (buttons) => buttons.map((b) => b.getAttribute('aria-label').split(',')[0]));
  assert.deepEqual(labels, ['dot.cut', 'no-palette.cut', 'sample.cut', 'wide.cut']);
  // The one pixel is shown as a framed box, not a speck.
  const box = await page.$eval('#gallery button canvas', (canvas) => canvas.getBoundingClientRect().toJSON());
  assert.ok(box.width >= 100 && box.height >= 100, JSON.stringify(box));
  await page.screenshot({ path: join(screenshots, `gallery-one-pixel-${browserName}.png`) });
  // A picture opens, and its palette's words stand once.
  await page.click('#gallery li:nth-child(2) button');
  await page.waitForSelector('#viewer:not([hidden])');
  assert.equal(await page.$eval('#viewer-info', (p) => p.textContent), '3 × 2 pixels · no palette file no-palette.PAL (grey ramp)');
  // The arrow keys move through the pictures, Escape closes the viewer.
  const heading = () => page.$eval('#viewer-heading', (h) => h.textContent);
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => document.getElementById('viewer-heading').textContent === 'sample.cut');
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => document.getElementById('viewer-heading').textContent === 'wide.cut');
  // Fit: the wide picture is seen whole, below 1x.
  const shownWidth = await page.$eval('#picture', (canvas) => canvas.getBoundingClientRect().width);
  assert.ok(shownWidth <= 1000, `the wide picture is ${shownWidth} pixels wide on the page`);
  assert.match(await page.$eval('#zoom-value', (o) => o.textContent), /^1\/[0-9.]+×$/);
  await page.screenshot({ path: join(screenshots, `viewer-fit-${browserName}.png`) });
  await page.keyboard.press('ArrowLeft');
  await page.waitForFunction(() => document.getElementById('viewer-heading').textContent === 'sample.cut');
  assert.equal(await heading(), 'sample.cut');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('viewer').hidden);

  // A PNG dropped on the page goes to PNG to CUT; the gallery stays.
  const png = writePng({ width: 2, height: 1, colourType: 0, depth: 8, samples: [[0, 255]] });
  await page.evaluate((bytes) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([Uint8Array.from(bytes)], 'dropped.png', { type: 'image/png' }));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, [...png]);
  await page.waitForSelector('#save-cut:not([disabled])');
  assert.equal(await page.$eval('#convert-status', (p) => p.textContent), '2 × 1 pixels: ready as dropped.cut and dropped.PAL.');
  assert.equal(await page.$$eval('#gallery li', (lis) => lis.length), 4);
  assert.deepEqual(errors, []);
  await page.close();
});

test(`${browserName}: several PNGs at once, each with its preview or its reason beside it`, async () => {
  const { page, errors } = await openPage();
  const named = (name, png) => {
    const path = join(scratch, name);
    writeFileSync(path, png);
    return path;
  };
  const stripes = named('many-stripes.png', writePng({ width: 9, height: 6, colourType: 3, depth: 2, palette: [200, 0, 0, 0, 200, 0, 0, 0, 200, 9, 9, 9],
    samples: Array.from({ length: 6 }, (_, y) => Array.from({ length: 9 }, (_, x) => (x + y) % 4)) }));
  const clear = named('many-clear.png', writePng({ width: 1, height: 1, colourType: 6, samples: [[1, 2, 3, 4]] }));
  const grey = named('many-grey.png', writePng({ width: 300, height: 20, colourType: 0, depth: 8,
    samples: Array.from({ length: 20 }, (_, y) => Array.from({ length: 300 }, (_, x) => (x + y) & 255)) }));
  for (const path of [stripes, grey]) {
    const run = spawnSync(cutconv, ['from-png', '-q', '-f', path, path.replace(/\.png$/, '.cut')], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
  }
  await (await page.$('#png')).uploadFile(stripes, clear, grey);
  await page.waitForSelector('#save-cut-zip:not([disabled])');
  assert.equal(await page.$eval('#convert-status', (p) => p.textContent), '2 of 3 pictures ready as CUT and PAL; 1 refused, as said beside it.');
  const items = await page.$$eval('#converted li', (lis) => lis.map((li) => ({
    text: li.textContent, preview: li.querySelector('canvas')?.getBoundingClientRect().width ?? 0 })));
  assert.equal(items.length, 3);
  assert.match(items[0].text, /^many-stripes\.png: 9 × 6, many-stripes\.cut \([0-9,]+ bytes\) and many-stripes\.PAL \([0-9,]+ bytes\)Save$/);
  assert.equal(items[1].text, 'many-clear.png has transparency, which CUT cannot store');
  assert.equal(items[1].preview, 0);
  assert.match(items[2].text, /^many-grey\.png: 300 × 20, /);
  assert.ok(items[0].preview > 0 && items[2].preview > 0, JSON.stringify(items));
  assert.equal(await page.$eval('#progress-line', (line) => getComputedStyle(line).display), 'none', 'a progress bar with nothing in progress');
  await page.screenshot({ path: join(screenshots, `png-to-cut-several-${browserName}.png`), fullPage: true });
  await page.click('#save-cut-zip');
  const [archive] = await savedFiles(page, 1);
  assert.equal(archive.name, 'cut-pictures.zip');
  const entries = storedEntries(archive.bytes);
  assert.deepEqual([...entries.keys()], ['many-stripes.cut', 'many-stripes.PAL', 'many-grey.cut', 'many-grey.PAL']);
  for (const [name, bytes] of entries) {
    assert.ok(Buffer.from(bytes).equals(readFileSync(join(scratch, name))), `${name} is not cutconv's`);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test(`${browserName}: a long open shows its progress and stops on Cancel; a failure is marked at its file`, async () => {
  const { page, errors } = await openPage();
  const long = join(scratch, 'long');
  mkdirSync(long);
  const { cut: small } = await cut.encode({ width: 256, height: 256, indices: new Uint8Array(256 * 256).map((_, i) => (i * 7) % 251), palette: new Uint8Array(768) });
  const names = Array.from({ length: 2000 }, (_, i) => join(long, `q${String(i).padStart(4, '0')}.cut`));
  for (const name of names) writeFileSync(name, small);
  await (await page.$('#files')).uploadFile(...names);
  await page.waitForFunction(() => document.querySelectorAll('#gallery li').length >= 3);
  assert.equal(await page.$eval('#progress-line', (line) => getComputedStyle(line).display === 'none'), false);
  const bar = await page.$eval('#progress-bar', (p) => ({ max: p.max, value: p.value }));
  assert.equal(bar.max, 2000);
  assert.ok(bar.value >= 3 && bar.value < 2000, JSON.stringify(bar));
  await page.screenshot({ path: join(screenshots, `progress-${browserName}.png`) });
  await page.click('#cancel');
  await page.waitForSelector('body[data-state="stopped"]');
  const shownCount = await page.$$eval('#gallery li', (lis) => lis.length);
  assert.ok(shownCount < 2000, `${shownCount} shown`);
  assert.equal(await page.$eval('#progress', (p) => p.textContent), `Stopped: ${shownCount} of 2000 CUT pictures shown.`);
  assert.equal(await page.$eval('#progress-line', (line) => getComputedStyle(line).display === 'none'), true);
  // Nothing arrives after the stop.
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(await page.$$eval('#gallery li', (lis) => lis.length), shownCount);

  // The viewer opens a shown picture while others remain; one whose file
  // has gone since is marked at its thumbnail, in words.
  rmSync(names[1]);
  await page.click('#gallery li:nth-child(2) button');
  await page.waitForFunction(() => document.querySelector('#gallery li:nth-child(2) .mark.error'));
  const mark = await page.$eval('#gallery li:nth-child(2) .mark.error', (m) => m.textContent);
  assert.match(mark, /^cannot be read \(\w+\): it may have been moved or removed since it was picked$/);
  assert.match(await page.$eval('#progress', (p) => p.textContent), /^q0001\.cut: /);
  assert.equal(await page.$eval('#viewer', (v) => v.hidden), true);
  await page.click('#gallery li:nth-child(1) button');
  await page.waitForSelector('#viewer:not([hidden])');
  assert.equal(await page.$eval('#viewer-heading', (h) => h.textContent), 'q0000.cut');
  assert.deepEqual(errors, []);
  await page.close();
});

test(`${browserName}: in dark mode a picture of one pixel is still seen, framed`, async (t) => {
  // Chromium is asked through its driver; Firefox's driver cannot, so a
  // Firefox of its own starts with dark pages preferred.
  let dark = null;
  if (browserName === 'firefox') {
    dark = await puppeteer.launch({ browser: 'firefox', executablePath: browserPath, headless: true,
      extraPrefsFirefox: { 'layout.css.prefers-color-scheme.content-override': 0 } });
  }
  t.after(() => dark?.close());
  const { page, errors } = await openPage(dark ?? browser);
  if (dark === null) await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  const { cut: dot } = await cut.encode({ width: 1, height: 1, indices: new Uint8Array(1), palette: new Uint8Array(768) });
  writeFileSync(join(scratch, 'dark-dot.cut'), dot);
  await (await page.$('#files')).uploadFile(join(scratch, 'dark-dot.cut'), join(folder, 'sample.cut'), join(folder, 'sample.pal'));
  await page.waitForSelector('body[data-state="opened"]');
  const looks = await page.$eval('#gallery button canvas', (canvas) => ({
    dark: matchMedia('(prefers-color-scheme: dark)').matches,
    outline: getComputedStyle(canvas).outlineStyle,
    box: canvas.getBoundingClientRect().width,
  }));
  assert.equal(looks.dark, true);
  assert.equal(looks.outline, 'solid');
  assert.ok(looks.box >= 100, JSON.stringify(looks));
  await page.screenshot({ path: join(screenshots, `gallery-dark-${browserName}.png`) });
  assert.deepEqual(errors, []);
  await page.close();
});

// The page as served by the server it ships (serve.py): every response,
// the worker's script among them, carries the page's policy, so nothing in
// the worker, where every file is read, can reach another origin.
test(`${browserName}: the shipped server's policy covers the worker`, async () => {
  const { spawn } = await import('node:child_process');
  const { cpSync } = await import('node:fs');
  // The staged page, with a worker of the test's beside it that tries to
  // reach another origin, served as serve.py serves the page's own.
  const site = join(scratch, 'site');
  cpSync(web, site, { recursive: true, filter: (path) => !path.includes('node_modules') });
  writeFileSync(join(site, 'probe.js'), 'fetch(self.name).then(() => postMessage("fetched"), () => postMessage("blocked"));\n');
  const server = spawn('/usr/bin/python3', [join(site, 'serve.py'), '--port', '0'], { stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    const served = await new Promise((resolve, reject) => {
      server.stdout.once('data', (line) => resolve(String(line).trim()));
      server.once('exit', (code) => reject(new Error(`serve.py ended: ${code}`)));
    });
    const meta = readFileSync(join(web, 'index.html'), 'utf8').match(/Content-Security-Policy"\s*content="([^"]*)"/)[1];
    for (const file of ['index.html', 'worker.js', 'cutfilter.js']) {
      const response = await fetch(`${served}${file}`);
      assert.equal(response.headers.get('content-security-policy'), meta.split(/\s+/).join(' '), file);
    }
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(served);
    // The page's own files work from there: a folder opens.
    await (await page.$('#files')).uploadFile(join(folder, 'sample.cut'), join(folder, 'sample.pal'));
    await page.waitForSelector('body[data-state="opened"]');
    // From inside a worker of that origin, a request to another is refused.
    requests = [];
    const outcome = await page.evaluate((url) => new Promise((resolve) => {
      const probe = new Worker('probe.js', { name: url });
      probe.onmessage = ({ data }) => resolve(data);
    }), `${origin}/notes.txt`);
    assert.equal(outcome, 'blocked');
    assert.deepEqual(requests, [], 'the other origin was reached');
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    server.kill();
  }
});
