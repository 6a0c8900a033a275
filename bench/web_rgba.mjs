// The typical 4096 x 4096 picture decoded to RGBA in a browser: the
// package's withDecoded with rgba (the RGBA left in the module's memory, as
// the page's viewer draws it), decodeRGBA (copied out into an array of its
// own) and decode then toRGBA, beside the
// browser's own createImageBitmap of the same picture as an indexed PNG
// (the PNG cutconv to-png writes), in one page, in interleaved rounds.
// Prints the medians and the ratios, for Chromium and Firefox.
//
//   node bench/web_rgba.mjs [ROUNDS]      (WEB_DIR=build-wasm/web; npm ci in hosts/web)
import { createServer } from 'node:http';
import { join, normalize } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { BROWSERS, launch, sendFile } from './browsers.mjs';
import { SIDE, typicalPicture } from './typical_picture.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const web = process.env.WEB_DIR ?? join(root, 'build-wasm/web');
const rounds = Number(process.argv[2] ?? 9);
const cut = await import(pathToFileURL(join(web, 'cutfilter.js')));
const { pngFromPicture } = await import(pathToFileURL(join(web, 'png.js')));

const palette = new Uint8Array(768).map((_, i) => (i * 37) & 255);
const picture = { width: SIDE, height: SIDE, indices: typicalPicture(), palette };
const { cut: cutBytes } = await cut.encode(picture);
const pngBytes = new Uint8Array(await (await pngFromPicture(picture)).arrayBuffer());

const PAGE = `<!doctype html><meta charset="utf-8"><script type="module">
const cut = await import('./cutfilter.js');
const bytes = async (name) => new Uint8Array(await (await fetch(name)).arrayBuffer());
const cutBytes = await bytes('typical.cut');
const png = new Blob([await bytes('typical.png')], { type: 'image/png' });
const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
window.measure = async (rounds) => {
  const times = { inPlace: [], decodeRGBA: [], decodeToRGBA: [], createImageBitmap: [] };
  await cut.decodeRGBA(cutBytes);
  (await createImageBitmap(png)).close();
  for (let i = 0; i < rounds; i++) {
    let start = performance.now();
    await cut.withDecoded(cutBytes, null, (picture) => picture.rgba.length, { rgba: true });
    times.inPlace.push(performance.now() - start);
    start = performance.now();
    await cut.decodeRGBA(cutBytes);
    times.decodeRGBA.push(performance.now() - start);
    start = performance.now();
    (await cut.decode(cutBytes)).toRGBA();
    times.decodeToRGBA.push(performance.now() - start);
    start = performance.now();
    const bitmap = await createImageBitmap(png);
    times.createImageBitmap.push(performance.now() - start);
    bitmap.close();
  }
  return Object.fromEntries(Object.entries(times).map(([name, values]) => [name, median(values)]));
};
window.ready = true;
</script>`;
const server = createServer((request, response) => {
  const path = normalize(new URL(request.url, 'http://x').pathname).replace(/^\/+/, '');
  if (path === 'bench.html') return response.writeHead(200, { 'content-type': 'text/html' }).end(PAGE);
  if (path === 'typical.cut') return response.writeHead(200).end(cutBytes);
  if (path === 'typical.png') return response.writeHead(200, { 'content-type': 'image/png' }).end(pngBytes);
  sendFile(response, join(web, path));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;
console.log(`typical ${SIDE} x ${SIDE}: ${cutBytes.length} bytes of CUT, ${pngBytes.length} of indexed PNG; medians of ${rounds} interleaved rounds`);
for (const [name, executable] of BROWSERS) {
  const browser = await launch(name, executable);
  try {
    const page = await browser.newPage();
    await page.goto(`${origin}/bench.html`);
    await page.waitForFunction(() => window.ready === true, { timeout: 60000 });
    const times = await page.evaluate((n) => window.measure(n), rounds);
    const bitmap = times.createImageBitmap;
    console.log(`${name}: withDecoded rgba ${times.inPlace.toFixed(1)} ms (${(times.inPlace / bitmap).toFixed(2)} x createImageBitmap), ` +
      `decodeRGBA ${times.decodeRGBA.toFixed(1)} ms (${(times.decodeRGBA / bitmap).toFixed(2)} x createImageBitmap), ` +
      `decode + toRGBA ${times.decodeToRGBA.toFixed(1)} ms (${(times.decodeToRGBA / bitmap).toFixed(2)} x), createImageBitmap of the PNG ${bitmap.toFixed(1)} ms`);
  } finally {
    await browser.close();
  }
}
server.close();
