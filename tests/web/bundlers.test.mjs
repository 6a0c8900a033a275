// The npm package as a JavaScript developer takes it: packed from the
// folder the wasm build stages, installed into a project of its own,
// type-checked with TypeScript's strictest settings over a file that uses
// every export, and bundled for the browser by esbuild and by Vite into
// small apps that decode the sample in Chromium. The tools are the web
// package's development dependencies (npm ci in hosts/web/).
//
//   WEB_DIR=build-wasm/web BROWSER_PATH=/usr/bin/chromium node --test tests/web/bundlers.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createRequire } from 'node:module';

const root = fileURLToPath(new URL('../..', import.meta.url));
const web = process.env.WEB_DIR;
const browserPath = process.env.BROWSER_PATH;
const tools = join(root, 'hosts/web/node_modules/.bin');
const puppeteer = createRequire(join(root, 'hosts/web/package.json'))('puppeteer-core');
const scratch = mkdtempSync(join(tmpdir(), 'cutfilter-bundlers-'));
const project = join(scratch, 'project');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm', '.cut': 'application/octet-stream' };

let browser;
let expected;

function run(command, args, cwd = project) {
  const done = spawnSync(command, args, { cwd, encoding: 'utf8', env: { ...process.env, NO_COLOR: '1' } });
  assert.equal(done.status, 0, `${command} ${args.join(' ')}:\n${done.stdout}\n${done.stderr}`);
  return done.stdout;
}

// A static server over one folder, as a host serves a built app.
async function serveFolder(folder) {
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname)).replace(/^\/+/, '');
    const file = join(folder, path === '' ? 'index.html' : path);
    if (!file.startsWith(folder + '/') || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

// What the app shows once it has decoded the sample, read in Chromium.
async function resultOf(folder) {
  const server = await serveFolder(folder);
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  try {
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    const handle = await page.waitForFunction(() => document.body.dataset.result, { timeout: 20000 });
    return { result: await handle.jsonValue(), errors };
  } finally {
    await page.close();
    server.close();
  }
}

// The app: the README's own calls, and a digest of what they gave.
const APP = `import { decode, encode } from 'cutfilter';
import { pngFromPicture } from 'cutfilter/png';
import { zip } from 'cutfilter/zip';

const bytes = async (name) => new Uint8Array(await (await fetch(name)).arrayBuffer());
const picture = await decode(await bytes('sample.cut'), await bytes('sample.PAL'));
const canvas = document.createElement('canvas');
canvas.width = picture.width;
canvas.height = picture.height;
canvas.getContext('2d').putImageData(new ImageData(picture.toRGBA(), picture.width, picture.height), 0, 0);
document.body.append(canvas);
const drawn = canvas.getContext('2d').getImageData(0, 0, picture.width, picture.height).data;
let digest = 0;
for (let i = 0; i < drawn.length; i++) digest = (digest * 31 + drawn[i]) >>> 0;
const { cut } = await encode(picture);
const png = await pngFromPicture(picture);
const archive = zip([{ name: 'sample.cut', bytes: cut }]);
document.body.dataset.result = [picture.width, picture.height, picture.paletteSource, digest, cut.length,
  png.type, archive.length > cut.length].join(' ');
`;

const PAGE = (script) => `<!doctype html><meta charset="utf-8"><title>app</title><body><script type="module" src="${script}"></script></body>`;

before(async () => {
  mkdirSync(project);
  const tarball = run('npm', ['pack', '--silent', '--pack-destination', scratch, web], scratch).trim().split('\n').pop();
  writeFileSync(join(project, 'package.json'), JSON.stringify({ name: 'app', private: true, type: 'module' }));
  run('npm', ['install', '--offline', '--no-audit', '--no-fund', join(scratch, tarball)]);
  // What the app should show, from the same package under Node: the
  // sample's size and colours as RGBA bytes, digested as the app does.
  const cut = await import(pathToFileURL(join(project, 'node_modules/cutfilter/cutfilter.js')));
  const picture = await cut.decode(readFileSync(join(root, 'examples/sample.cut')), readFileSync(join(root, 'examples/sample.PAL')));
  let digest = 0;
  for (const value of picture.toRGBA()) digest = (digest * 31 + value) >>> 0;
  expected = [picture.width, picture.height, 'used', digest, readFileSync(join(root, 'examples/sample.cut')).length, 'image/png', true].join(' ');
  const chromium = ['--headless=new', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) chromium.push('--no-sandbox');
  browser = await puppeteer.launch({ browser: 'chrome', executablePath: browserPath, headless: true, args: chromium });
});

after(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
});

test('the package packs every file it lists, and refuses to pack without its module', () => {
  const listed = JSON.parse(readFileSync(join(project, 'node_modules/cutfilter/package.json'), 'utf8')).files;
  for (const name of listed) assert.ok(existsSync(join(project, 'node_modules/cutfilter', name)), `${name} is in the package`);
  // The sources without the wasm build: npm pack stops and says why.
  const sources = join(scratch, 'sources');
  mkdirSync(sources);
  for (const name of ['package.json', 'check-package.js', 'cutfilter.js', 'README.md']) copyFileSync(join(root, 'hosts/web', name), join(sources, name));
  const packed = spawnSync('npm', ['pack', '--dry-run'], { cwd: sources, encoding: 'utf8' });
  assert.notEqual(packed.status, 0);
  assert.match(packed.stderr, /cannot pack: .*cutfilter\.wasm.*missing.*cmake --preset wasm/);
});

test('every export type-checks under strict TypeScript, the README\'s calls among them', () => {
  writeFileSync(join(project, 'tsconfig.json'), JSON.stringify({
    compilerOptions: { strict: true, noEmit: true, target: 'es2022', module: 'nodenext', moduleResolution: 'nodenext',
      lib: ['es2023', 'dom'], types: [], exactOptionalPropertyTypes: true, noUncheckedIndexedAccess: true },
    files: ['check.ts'],
  }));
  writeFileSync(join(project, 'check.ts'), `import { CutError, CutImage, REFUSED_TRANSPARENCY, checkSize, decode, decodeFile, decodeFileRGBA, decodeFileScaled,
  decodeRGBA, describe, encode, indexPixels, init, memorySize, palettePathFor, refusalText, withDecoded, withDecodedFile } from 'cutfilter';
import type { Damage, DecodeOptions, DecodedInPlace, Description, FileBytes, Files, InPlaceOptions, PaletteSource, Picture,
  RGBAPicture } from 'cutfilter';
import { pictureFromPng, pictureFromRGBA, pngFromPicture, rgbaFromPng } from 'cutfilter/png';
import { unsafeEntryName, zip } from 'cutfilter/zip';

export async function all(cut: Uint8Array, pal: ArrayBuffer, png: Uint8Array): Promise<void> {
  init(new URL('./cutfilter.wasm', 'https://example.org/'));
  const about: Description = await describe(cut);
  const options: DecodeOptions = { partial: true };
  const picture: CutImage = await decode(cut, pal, options);
  const source: PaletteSource = picture.paletteSource;
  const damage: Damage | undefined = picture.damage;
  const image = new ImageData(picture.toRGBA(), picture.width, picture.height);
  const files: Files = new Map<string, FileBytes>([['a.cut', cut], ['A.PAL', () => pal]]);
  const found = await decodeFile('a.cut', files);
  const small = await decodeFileScaled('a.cut', files, 128);
  const drawn: RGBAPicture = await decodeFileRGBA('a.cut', files, options);
  const alsoDrawn = new ImageData((await decodeRGBA(cut, pal)).rgba, drawn.width, drawn.height);
  const thumbnail = new ImageData(small.thumbnail.rgba, small.thumbnail.width, small.thumbnail.height);
  const inPlace: InPlaceOptions = { partial: true, rgba: true };
  const context = new OffscreenCanvas(1, 1).getContext('2d');
  await withDecodedFile('a.cut', files, (shown: DecodedInPlace) => {
    if (shown.rgba !== undefined) context?.putImageData(new ImageData(shown.rgba, shown.width, shown.height), 0, 0);
  }, inPlace);
  const firstIndex: number | undefined = await withDecoded(cut, null, (shown) => shown.indices?.[0]);
  const { cut: again, pal: colours } = await encode(found);
  const blob = new Blob([again, colours]);
  const indexed = await indexPixels(png, 1, 4, 8, -1);
  const words: string = await refusalText(REFUSED_TRANSPARENCY);
  await checkSize(about.width, about.height);
  const palPath: string | null = await palettePathFor('a.cut');
  const held: number = await memorySize();
  const fromPng: Picture = await pictureFromPng(png);
  const fromRgba = await pictureFromRGBA(1, 1, image.data);
  const rgba = await rgbaFromPng(png);
  const written: Blob = await pngFromPicture(fromRgba);
  const unsafe: string | null = unsafeEntryName('../x');
  const archive = new Blob([zip([{ name: 'a.cut', bytes: again }], new Date())]);
  try {
    await decode(new Uint8Array(4));
  } catch (error) {
    if (error instanceof CutError) console.log(error.code, error.row, error.message);
  }
  console.log(source, damage, thumbnail, firstIndex, alsoDrawn, blob, indexed.indices, words, palPath, held, fromPng, rgba.rgba, written, unsafe, archive);
}
`);
  run(join(tools, 'tsc'), ['-p', '.']);
});

test('an esbuild bundle decodes the sample in Chromium, the module copied beside it', async () => {
  const app = join(project, 'esbuild-app');
  mkdirSync(app);
  writeFileSync(join(app, 'main.js'), APP);
  run(join(tools, 'esbuild'), ['esbuild-app/main.js', '--bundle', '--format=esm', '--platform=browser', '--outfile=esbuild-out/app.js']);
  const out = join(project, 'esbuild-out');
  copyFileSync(join(project, 'node_modules/cutfilter/cutfilter.wasm'), join(out, 'cutfilter.wasm'));
  copyFileSync(join(root, 'examples/sample.cut'), join(out, 'sample.cut'));
  copyFileSync(join(root, 'examples/sample.PAL'), join(out, 'sample.PAL'));
  writeFileSync(join(out, 'index.html'), PAGE('./app.js'));
  const { result, errors } = await resultOf(out);
  assert.deepEqual(errors, []);
  assert.equal(result, expected);
});

test('a Vite build carries the module and decodes the sample in Chromium', async () => {
  const app = join(project, 'vite-app');
  mkdirSync(join(app, 'public'), { recursive: true });
  writeFileSync(join(app, 'main.js'), APP);
  writeFileSync(join(app, 'index.html'), PAGE('./main.js'));
  copyFileSync(join(root, 'examples/sample.cut'), join(app, 'public/sample.cut'));
  copyFileSync(join(root, 'examples/sample.PAL'), join(app, 'public/sample.PAL'));
  writeFileSync(join(app, 'vite.config.js'), "export default { build: { target: 'es2022' }, logLevel: 'warn' };\n");
  run(join(tools, 'vite'), ['build'], app);
  const out = join(app, 'dist');
  assert.ok(readdirSync(join(out, 'assets')).some((name) => name.endsWith('.wasm')), 'the module is among the built assets');
  const { result, errors } = await resultOf(out);
  assert.deepEqual(errors, []);
  assert.equal(result, expected);
});
