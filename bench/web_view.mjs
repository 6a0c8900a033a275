// Click to painted in the page's viewer: the typical 4096 x 4096 picture
// and its PAL file opened, then its thumbnail clicked. The page names the
// picture in the viewer's heading once its pixels are on the canvas; the
// time runs from the click to the end of the first frame made after that
// (a task queued from that frame's animation callback runs once the frame
// is painted), and, more cautiously, to the start of the frame after it.
// Each page given is measured in the same browser, in interleaved rounds;
// medians for Chromium and Firefox.
//
//   node bench/web_view.mjs [ROUNDS] [WEB_DIR [OTHER_WEB_DIR...]]   (npm ci in hosts/web)
import { createServer } from 'node:http';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, normalize } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { BROWSERS, launch, sendFile } from './browsers.mjs';
import { SIDE, typicalPicture } from './typical_picture.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const rounds = Number(process.argv[2] ?? 9);
const webs = process.argv.length > 3 ? process.argv.slice(3) : [join(root, 'build-wasm/web')];
const cut = await import(pathToFileURL(join(webs[0], 'cutfilter.js')));

const folder = mkdtempSync(join(tmpdir(), 'cutfilter-view-'));
const palette = new Uint8Array(768).map((_, i) => (i * 37) & 255);
const { cut: cutBytes, pal } = await cut.encode({ width: SIDE, height: SIDE, indices: typicalPicture(), palette });
writeFileSync(join(folder, 'typical.cut'), cutBytes);
writeFileSync(join(folder, 'typical.PAL'), pal);

// Page n under /n/.
const server = createServer((request, response) => {
  const [, index, ...rest] = normalize(new URL(request.url, 'http://x').pathname).split('/');
  const web = webs[Number(index)];
  if (web === undefined) return response.writeHead(404).end();
  sendFile(response, join(web, rest.join('/') || 'index.html'));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

// One click on the thumbnail, timed in the page; the viewer is closed again after.
async function clickToPainted(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const heading = document.getElementById('viewer-heading');
    heading.textContent = 'Picture';
    const observer = new MutationObserver(() => {
      if (!heading.textContent.includes('typical')) return;
      observer.disconnect();
      requestAnimationFrame(() => {
        const times = {};
        const done = () => {
          if (times.painted === undefined || times.nextFrame === undefined) return;
          document.getElementById('close-viewer').click();
          resolve(times);
        };
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          times.painted = performance.now() - start;
          done();
        };
        channel.port2.postMessage(null);
        requestAnimationFrame(() => {
          times.nextFrame = performance.now() - start;
          done();
        });
      });
    });
    observer.observe(heading, { childList: true, characterData: true, subtree: true });
    const start = performance.now();
    document.querySelector('#gallery button').click();
  }));
}

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
console.log(`typical ${SIDE} x ${SIDE} with its PAL file; medians of ${rounds} interleaved rounds, after one click each`);
for (const [name, executable] of BROWSERS) {
  const browser = await launch(name, executable);
  try {
    const pages = [];
    for (const index of webs.keys()) {
      const page = await browser.newPage();
      await page.setViewport({ width: 1200, height: 900 });
      await page.goto(`${origin}/${index}/index.html`);
      await (await page.$('#files')).uploadFile(join(folder, 'typical.cut'), join(folder, 'typical.PAL'));
      await page.waitForSelector('body[data-state="opened"]', { timeout: 60000 });
      await clickToPainted(page);
      pages.push({ page, times: [] });
    }
    for (let round = 0; round < rounds; round++) {
      for (const entry of pages) {
        await entry.page.bringToFront();
        entry.times.push(await clickToPainted(entry.page));
      }
    }
    for (const measure of ['painted', 'nextFrame']) {
      const of = (times) => median(times.map((time) => time[measure]));
      const base = of(pages[0].times);
      console.log(`${name}, to ${measure === 'painted' ? 'painted' : 'the next frame'}: ` + pages.map(({ times }, index) =>
        `${webs[index]} ${of(times).toFixed(1)} ms${index === 0 ? '' : ` (${(of(times) / base).toFixed(2)} x the first)`}`).join(', '));
    }
  } finally {
    await browser.close();
  }
}
server.close();
rmSync(folder, { recursive: true, force: true });
