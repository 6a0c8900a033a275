// The page's worker: every decode and encode happens here, off the main
// thread, so that a folder of hundreds of pictures keeps the page
// responsive. Files are read only when the filter opens them.
import * as cut from './cutfilter.js';
import { pictureFromPng, pictureFromRGBA, pngFromPicture } from './png.js';
import { unsafeEntryName, zip } from './zip.js';

const THUMBNAIL_SIDE = 160;
let files = new Map(); // path -> File, of the folder opened last
let pictures = []; // the CUT files among them, by gallery id
let opening = 0; // the page's number for that open: its messages carry it
let cancelled = -1; // the page's number of the task it asked to stop
let lastYield = 0;

// Lets the page's messages in (a cancel, another open) between pictures,
// at most every 30 ms: a decode's promises alone never yield to them.
async function letMessagesIn() {
  if (performance.now() - lastYield < 30) return;
  await new Promise((resolve) => setTimeout(resolve, 0));
  lastYield = performance.now();
}

function isCutName(path) {
  return /\.cut$/i.test(path);
}

// Every file of the folder, for the filter to open by path: read when it
// is opened, never before.
function filesForFilter() {
  const given = new Map();
  for (const [path, file] of files) {
    given.set(path, () => {
      try {
        return new FileReaderSync().readAsArrayBuffer(file);
      } catch (error) {
        // Browsers give no words of their own for a file that went away.
        throw new Error(`cannot be read (${error.name}): it may have been moved or removed since it was picked`);
      }
    });
  }
  return given;
}

async function decode(id) {
  return cut.decodeFile(pictures[id], filesForFilter(), { partial: true });
}

// A picture's marks: where its colours came from, and where it broke.
function summary(image) {
  return {
    width: image.width,
    height: image.height,
    paletteSource: image.paletteSource,
    paletteText: image.paletteText,
    damage: image.damage ?? null,
  };
}

// A picture's PNG, indexed as cutconv writes it: it converts back to the
// same CUT and PAL files.
async function pngOf(image) {
  return pngFromPicture(image);
}

function pngName(path) {
  return path.replace(/\.cut$/i, '') + '.png';
}

// Opens a folder as the page's open number openId. Another open that
// arrives while this one decodes takes over: this one stops at its next
// picture, and the page drops any message of an open it no longer shows.
async function open(entries, openId, task) {
  opening = openId;
  files = new Map(entries.map(({ path, file }) => [path, file]));
  pictures = [...files.keys()].filter(isCutName).sort();
  const listed = pictures;
  postMessage({ type: 'count', openId, total: listed.length });
  for (let id = 0; id < listed.length; id++) {
    await letMessagesIn();
    if (opening !== openId) return;
    if (cancelled === task) {
      postMessage({ type: 'stopped', request: 'open', openId, done: id, total: listed.length });
      return;
    }
    const path = listed[id];
    try {
      // Made small by the kit as the rows come: a huge picture costs only its thumbnail.
      const image = await cut.decodeFileScaled(path, filesForFilter(), THUMBNAIL_SIDE);
      const small = image.thumbnail;
      postMessage({ type: 'thumbnail', openId, id, path, ...summary(image), thumbnail: small }, [small.rgba.buffer]);
    } catch (error) {
      postMessage({ type: 'thumbnail', openId, id, path, error: error.message });
    }
  }
  if (opening === openId) postMessage({ type: 'opened', openId });
}

// The viewer's canvas, handed over by the page: pictures are drawn into it
// here, and the browser shows each as it is drawn.
let viewer = null;
let viewerContext = null;

async function view(id, openId) {
  if (openId !== opening) return; // a picture of a folder no longer shown
  let shown;
  try {
    // Drawn from the RGBA the module makes as it decodes, where it lies in
    // the module's memory: no copy of the pixels, and the page's thread
    // never waits on them.
    shown = await cut.withDecodedFile(pictures[id], filesForFilter(), (picture) => {
      if (viewer.width !== picture.width || viewer.height !== picture.height) {
        viewer.width = picture.width;
        viewer.height = picture.height;
      }
      viewerContext.putImageData(new ImageData(picture.rgba, picture.width, picture.height), 0, 0);
      return summary(picture);
    }, { partial: true, rgba: true });
  } catch (error) {
    postMessage({ type: 'failed', request: 'view', openId, id, path: pictures[id], message: error.message });
    return;
  }
  postMessage({ type: 'picture', openId, id, path: pictures[id], ...shown });
}

async function savePng(id) {
  postMessage({ type: 'download', name: pngName(pictures[id]).split('/').pop(), blob: await pngOf(await decode(id)) });
}

// The archive of every picture as PNG, named after the folder they came
// from; what it could not hold is listed in it, in skipped.txt.
async function saveAll(task) {
  const entries = [];
  const skipped = [];
  for (let id = 0; id < pictures.length; id++) {
    await letMessagesIn();
    if (cancelled === task) {
      postMessage({ type: 'stopped', request: 'saveAll', done: id, total: pictures.length });
      return;
    }
    const name = pngName(pictures[id]);
    const unsafe = unsafeEntryName(name);
    if (unsafe !== null) {
      skipped.push(`${pictures[id]}: ${unsafe}`);
      continue;
    }
    let image;
    try {
      image = await decode(id);
    } catch (error) {
      skipped.push(`${pictures[id]}: ${error.message}`);
      continue;
    }
    entries.push({ name, bytes: new Uint8Array(await (await pngOf(image)).arrayBuffer()) });
    postMessage({ type: 'progress', text: `Saving ${id + 1} of ${pictures.length} as PNG`, done: id + 1, total: pictures.length });
  }
  if (skipped.length > 0) entries.push({ name: 'skipped.txt', bytes: new TextEncoder().encode(skipped.join('\n') + '\n') });
  const folders = new Set(pictures.map((path) => (path.includes('/') ? path.split('/')[0] : '')));
  const [folder] = folders;
  const archive = folders.size === 1 && folder !== '' && unsafeEntryName(folder) === null ? folder : 'pictures';
  postMessage({ type: 'download', name: `${archive}.zip`, archive: true, blob: new Blob([zip(entries)], { type: 'application/zip' }) });
}

// Any picture the browser decodes; a PNG is read here, exactly, rather than
// through the browser, whose decoding loses its palette order.
async function pictureOf(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (bytes[0] === 0x89 && bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47) return pictureFromPng(bytes);
  let bitmap;
  try {
    bitmap = await createImageBitmap(file, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
  } catch {
    throw new Error('not a picture this browser can read');
  }
  await cut.checkSize(bitmap.width, bitmap.height);
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
  const context = canvas.getContext('2d');
  context.drawImage(bitmap, 0, 0);
  return pictureFromRGBA(bitmap.width, bitmap.height, context.getImageData(0, 0, bitmap.width, bitmap.height).data);
}

// Converts each picture to a CUT and PAL pair, one message per file: the
// pair with a preview made from it, or the reason it was refused.
async function toCut(list, batch) {
  for (const [index, file] of list.entries()) {
    await letMessagesIn();
    try {
      const picture = await pictureOf(file);
      const { cut: cutBytes, pal } = await cut.encode(picture);
      const cutName = file.name.replace(/\.[^.]*$/, '') + '.cut';
      const palName = (await cut.palettePathFor(cutName)) ?? cutName.replace(/\.cut$/, '.PAL');
      const { thumbnail } = await cut.decodeFileScaled(cutName, new Map([[cutName, cutBytes], [palName, pal]]), THUMBNAIL_SIDE);
      postMessage({ type: 'converted', batch, index, name: file.name, width: picture.width, height: picture.height, cutName, palName,
        cut: cutBytes, pal, thumbnail }, [cutBytes.buffer, pal.buffer, thumbnail.rgba.buffer]);
    } catch (error) {
      postMessage({ type: 'convertFailed', batch, index, name: file.name, message: error.message });
    }
  }
  postMessage({ type: 'convertedAll', batch, total: list.length });
}

const handlers = {
  viewer: (m) => {
    viewer = m.canvas;
    // Asked for once: Firefox refuses a second getContext of a canvas
    // handed to a worker.
    viewerContext = viewer.getContext('2d');
  },
  open: (m) => open(m.entries, m.openId, m.task),
  view: (m) => view(m.id, m.openId),
  savePng: (m) => savePng(m.id),
  saveAll: (m) => saveAll(m.task),
  toCut: (m) => toCut(m.files, m.batch),
  cancel: (m) => {
    cancelled = m.task;
  },
};

onmessage = async ({ data }) => {
  try {
    await handlers[data.type](data);
  } catch (error) {
    postMessage({ type: 'failed', request: data.type, message: error.message });
  }
};
