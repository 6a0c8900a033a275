// What the browser module makes of files, one JSON line a file, for the
// cross-host table; the files of the working folder are its in-memory
// files, named as they are there.
//   node module_probe.mjs read FILE...     {width, height, rgb, palette, damage} or {refused, message}
//   node module_probe.mjs save IN.png OUT  {saved} or {saved: false, message}
//   node module_probe.mjs thumb SIDE FILE  {width, height, rgb} of its thumbnail
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const web = process.env.WEB_DIR;
const cut = await import(pathToFileURL(join(web, 'cutfilter.js')));
const { pictureFromPng } = await import(pathToFileURL(join(web, 'png.js')));
const [verb, ...names] = process.argv.slice(2);

if (verb === 'save') {
  const [input, output] = names;
  try {
    const encoded = await cut.encode(await pictureFromPng(readFileSync(input)));
    writeFileSync(output, encoded.cut);
    writeFileSync(output.replace(/\.cut$/, '.PAL'), encoded.pal);
    console.log(JSON.stringify({ saved: true }));
  } catch (error) {
    console.log(JSON.stringify({ saved: false, message: error.message }));
  }
} else {
  const files = new Map();
  for (const name of readdirSync('.')) {
    if (statSync(name).isFile()) files.set(name, () => readFileSync(name));
  }
  if (verb === 'thumb') {
    const { thumbnail } = await cut.decodeFileScaled(names[1], files, Number(names[0]));
    const rgb = thumbnail.rgba.filter((_, i) => i % 4 !== 3);
    console.log(JSON.stringify({ width: thumbnail.width, height: thumbnail.height, rgb: createHash('sha1').update(rgb).digest('hex') }));
    process.exit(0);
  }
  for (const name of names) {
    try {
      const image = await cut.decodeFile(name, files, { partial: true });
      const rgba = image.toRGBA();
      const rgb = new Uint8Array((rgba.length / 4) * 3);
      for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) rgb.set(rgba.subarray(i, i + 3), j);
      console.log(JSON.stringify({
        width: image.width, height: image.height, rgb: createHash('sha1').update(rgb).digest('hex'),
        palette: image.paletteText, damage: image.damage?.message ?? '',
      }));
    } catch (error) {
      console.log(JSON.stringify({ refused: true, message: error.message }));
    }
  }
}
