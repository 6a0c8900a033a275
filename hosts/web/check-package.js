// Run by npm before it packs this folder: every file the package lists must
// be here. The module and the licence are put beside the sources by the
// wasm build (cmake --preset wasm && cmake --build --preset wasm), which
// stages the package in build-wasm/web: pack that folder, not the sources.
import { existsSync, readFileSync } from 'node:fs';

const { files } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8'));
const missing = files.filter((name) => !existsSync(new URL(`./${name}`, import.meta.url)));
if (missing.length > 0) {
  console.error(`cutfilter: cannot pack: ${missing.join(', ')} missing here (${process.cwd()}); ` +
    'build with cmake --preset wasm && cmake --build --preset wasm and pack build-wasm/web');
  process.exit(1);
}
