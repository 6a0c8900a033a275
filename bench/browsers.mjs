// What the browser benchmarks share: the two browsers, launched headless
// through puppeteer-core (the web package's development dependency: npm ci
// in hosts/web), and a static file answer for their local server.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('..', import.meta.url));
const puppeteer = createRequire(join(root, 'hosts/web/package.json'))('puppeteer-core');

export const BROWSERS = [['chromium', '/usr/bin/chromium'], ['firefox', '/usr/bin/firefox-esr']];

export function launch(name, executable) {
  const chromium = name === 'chromium';
  const args = chromium ? ['--headless=new', '--no-first-run', ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])] : [];
  return puppeteer.launch({ browser: chromium ? 'chrome' : 'firefox', executablePath: executable, headless: true, args });
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };

// The file at path, or 404.
export function sendFile(response, path) {
  let body;
  try {
    body = readFileSync(path);
  } catch {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { 'content-type': TYPES[extname(path)] ?? 'application/octet-stream' }).end(body);
}
