// The page: picks or drops files, shows the worker's thumbnails, the picture
// at any zoom, and saves what the worker makes.
import { zip } from './zip.js';

const worker = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
// The viewer's canvas is the worker's to draw into: a large picture never
// holds up this thread.
const viewerCanvas = document.getElementById('picture').transferControlToOffscreen();
worker.postMessage({ type: 'viewer', canvas: viewerCanvas }, [viewerCanvas]);
const $ = (id) => document.getElementById(id);
const gallery = $('gallery');
let total = 0;
let shown = 0;
const THUMBNAIL_BOX = 128; // CSS pixels
let viewing = null; // the id in the viewer
let viewingSize = { width: 1, height: 1 }; // of the picture in it
let openId = 0; // the number of the open shown: the worker's messages carry it
let task = 0; // the number of the open or Save all running, for Cancel
let batch = 0; // the number of the PNG to CUT batch shown
let converted = []; // the pairs of that batch, by its order
let refused = 0; // the files of that batch that could not be converted

function download(name, blob) {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

function baseName(path) {
  return path.split('/').pop();
}

// The bar and its Cancel button, while an open or a Save all runs.
function showProgress(done, total) {
  $('progress-line').hidden = false;
  $('progress-bar').max = Math.max(1, total);
  $('progress-bar').value = done;
}

function hideProgress() {
  $('progress-line').hidden = true;
}

// Marks: no PAL file (grey ramp), a PAL file that could not be used, damage.
function marksOf(picture) {
  const marks = [];
  if (picture.error) return [{ kind: 'error', text: picture.error }];
  if (picture.paletteSource !== 'used') marks.push({ kind: 'grey', text: picture.paletteText });
  if (picture.damage) marks.push({ kind: 'damaged', text: picture.damage.message });
  return marks;
}

function drawInto(canvas, width, height, rgba) {
  canvas.width = width;
  canvas.height = height;
  canvas.getContext('2d').putImageData(new ImageData(rgba, width, height), 0, 0);
}

function addThumbnail(picture) {
  const item = document.createElement('li');
  const marks = marksOf(picture);
  item.dataset.marks = marks.map((m) => m.kind).join(' ');
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'thumbnail';
  button.dataset.id = picture.id;
  const size = picture.error ? '' : `, ${picture.width} × ${picture.height}`;
  button.setAttribute('aria-label', `${picture.path}${size}${marks.map((m) => `, ${m.text}`).join('')}`);
  if (picture.error) {
    button.disabled = true;
  } else {
    const canvas = document.createElement('canvas');
    const { width, height } = picture.thumbnail;
    drawInto(canvas, width, height, new Uint8ClampedArray(picture.thumbnail.rgba));
    // Shown in a box of 128 x 128, whatever its size: a 1 x 1 picture too.
    const scale = THUMBNAIL_BOX / Math.max(width, height);
    canvas.style.width = `${Math.max(1, Math.round(width * scale))}px`;
    canvas.style.height = `${Math.max(1, Math.round(height * scale))}px`;
    button.append(canvas);
    button.addEventListener('click', () => worker.postMessage({ type: 'view', id: picture.id, openId }));
  }
  const caption = document.createElement('span');
  caption.className = 'name';
  caption.textContent = baseName(picture.path);
  button.append(caption);
  for (const mark of marks) {
    const badge = document.createElement('span');
    badge.className = `mark ${mark.kind}`;
    badge.textContent = mark.text;
    button.append(badge);
  }
  item.append(button);
  // Thumbnails arrive in order; keep the gallery in path order regardless.
  const after = [...gallery.children].find((li) => Number(li.firstChild.dataset.id) > picture.id);
  gallery.insertBefore(item, after ?? null);
}

function showPicture(picture) {
  viewing = picture.id;
  $('viewer').hidden = false;
  // The worker has drawn it into the viewer's canvas.
  viewingSize = { width: picture.width, height: picture.height };
  applyZoom();
  // The palette's words stand once, not again as a mark.
  const marks = marksOf(picture).filter((m) => m.kind !== 'grey').map((m) => m.text);
  $('viewer-heading').textContent = baseName(picture.path);
  $('viewer-info').textContent = [`${picture.width} × ${picture.height} pixels`, picture.paletteText, ...marks].join(' · ');
  $('picture').setAttribute('aria-label', `${baseName(picture.path)}, ${$('viewer-info').textContent}`);
  $('viewer').scrollIntoView({ block: 'start' });
  $('save-png').focus({ preventScroll: true });
}

// The zoom chosen, or for Fit the largest up to 1× that shows the whole
// picture in the window's width and most of its height.
function applyZoom() {
  const canvas = $('picture');
  const frame = canvas.parentElement;
  const choice = $('zoom').value;
  const { width, height } = viewingSize;
  const zoom = choice !== 'fit' ? Number(choice)
    : Math.min(1, (frame.clientWidth || window.innerWidth) / width, (window.innerHeight * 0.8) / height);
  canvas.style.width = `${width * zoom}px`;
  canvas.style.height = `${height * zoom}px`;
  $('zoom-value').textContent = `${zoom >= 1 ? zoom : `1/${+(1 / zoom).toFixed(2)}`}×`;
}

// The picture beside the one in the viewer, in gallery order (step -1 or
// 1), when there is one to open.
function openBeside(step) {
  const buttons = [...gallery.querySelectorAll('button:not([disabled])')];
  const at = buttons.findIndex((button) => Number(button.dataset.id) === viewing);
  const next = buttons[at + step];
  if (at >= 0 && next) worker.postMessage({ type: 'view', id: Number(next.dataset.id), openId });
}

function closeViewer() {
  $('viewer').hidden = true;
  gallery.querySelector(`button[data-id="${viewing}"]`)?.focus();
}

function openEntries(entries) {
  gallery.replaceChildren();
  $('viewer').hidden = true;
  $('save-all').disabled = true;
  shown = 0;
  total = 0;
  $('progress').textContent = 'Opening…';
  openId++;
  task++;
  worker.postMessage({ type: 'open', entries, openId, task });
}

function fromInput(input) {
  openEntries([...input.files].map((file) => ({ path: file.webkitRelativePath || file.name, file })));
}

// Dropped folders are walked through their entries.
async function walk(entry, into) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    into.push({ path: entry.fullPath.replace(/^\//, ''), file });
  } else if (entry.isDirectory) {
    const reader = entry.createReader();
    for (;;) {
      const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
      if (batch.length === 0) break;
      for (const child of batch) await walk(child, into);
    }
  }
}

async function fromDrop(event) {
  const entries = [];
  const roots = [...event.dataTransfer.items].map((item) => item.webkitGetAsEntry?.()).filter(Boolean);
  if (roots.length === 0) {
    entries.push(...[...event.dataTransfer.files].map((file) => ({ path: file.name, file })));
  }
  for (const root of roots) await walk(root, entries);
  // Pictures without a CUT file among them are for PNG to CUT; the gallery
  // stays as it is.
  if (!entries.some(({ path }) => /\.cut$/i.test(path)) && entries.length > 0) {
    convert(entries.map(({ file }) => file));
    return;
  }
  openEntries(entries);
}

worker.onmessage = ({ data }) => {
  // What an earlier open still sends is not for this gallery.
  if (data.openId !== undefined && data.openId !== openId) return;
  switch (data.type) {
    case 'count':
      total = data.total;
      $('progress').textContent = total === 0 ? 'No CUT file among these.' : `Decoding 0 of ${total}…`;
      if (total > 0) showProgress(0, total);
      break;
    case 'thumbnail':
      addThumbnail(data);
      shown++;
      $('progress').textContent = `Decoding ${shown} of ${total}…`;
      showProgress(shown, total);
      break;
    case 'opened':
      hideProgress();
      $('progress').textContent = `${total} CUT ${total === 1 ? 'picture' : 'pictures'}.`;
      $('save-all').disabled = total === 0;
      document.body.dataset.state = 'opened';
      break;
    case 'stopped':
      hideProgress();
      if (data.request === 'open') {
        $('progress').textContent = `Stopped: ${shown} of ${total} CUT pictures shown.`;
        $('save-all').disabled = shown === 0;
      } else {
        $('progress').textContent = `Save all stopped after ${data.done} of ${data.total} pictures; nothing was saved.`;
      }
      document.body.dataset.state = 'stopped';
      break;
    case 'picture':
      showPicture(data);
      break;
    case 'progress':
      $('progress').textContent = data.text;
      showProgress(data.done, data.total);
      break;
    case 'download':
      download(data.name, data.blob);
      if (data.archive) {
        hideProgress();
        $('progress').textContent = `Saved ${data.name}.`;
      }
      break;
    case 'converted':
    case 'convertFailed':
      if (data.batch === batch) addConverted(data);
      break;
    case 'convertedAll':
      if (data.batch === batch) finishConverting(data.total);
      break;
    case 'failed':
      hideProgress();
      if (data.request === 'view') {
        markFailed(data.id, data.message);
        $('progress').textContent = `${baseName(data.path)}: ${data.message}`;
      } else {
        $('progress').textContent = `Failed: ${data.message}`;
      }
      break;
  }
};

$('files').addEventListener('change', (event) => fromInput(event.target));
$('folder').addEventListener('change', (event) => fromInput(event.target));
// A drop anywhere: the page shows it will take one while something is
// dragged over it.
document.addEventListener('dragover', (event) => {
  event.preventDefault();
  document.body.dataset.dragging = '';
});
document.addEventListener('dragleave', (event) => {
  if (event.relatedTarget === null) delete document.body.dataset.dragging;
});
document.addEventListener('drop', (event) => {
  event.preventDefault();
  delete document.body.dataset.dragging;
  fromDrop(event);
});
$('zoom').addEventListener('input', applyZoom);
$('zoom').addEventListener('change', applyZoom);
window.addEventListener('resize', () => {
  if (!$('viewer').hidden && $('zoom').value === 'fit') applyZoom();
});
$('close-viewer').addEventListener('click', closeViewer);
document.addEventListener('keydown', (event) => {
  if ($('viewer').hidden || event.defaultPrevented || event.target.closest?.('select, input')) return;
  if (event.key === 'Escape') closeViewer();
  else if (event.key === 'ArrowRight') openBeside(1);
  else if (event.key === 'ArrowLeft') openBeside(-1);
  else return;
  event.preventDefault();
});
$('save-png').addEventListener('click', () => worker.postMessage({ type: 'savePng', id: viewing }));
$('save-all').addEventListener('click', () => {
  task++;
  showProgress(0, total);
  worker.postMessage({ type: 'saveAll', task });
});
$('cancel').addEventListener('click', () => worker.postMessage({ type: 'cancel', task }));

// A picture the viewer could not open: marked at its thumbnail.
function markFailed(id, message) {
  const button = gallery.querySelector(`button[data-id="${id}"]`);
  if (!button) return;
  button.querySelector('.mark.error')?.remove();
  const badge = document.createElement('span');
  badge.className = 'mark error';
  badge.textContent = message;
  button.append(badge);
  button.parentElement.dataset.marks = `${button.parentElement.dataset.marks} error`.trim();
}

function convert(files) {
  batch++;
  converted = [];
  refused = 0;
  $('converted').replaceChildren();
  $('save-cut').disabled = $('save-cut-zip').disabled = true;
  $('convert-status').textContent = files.length === 1 ? `Converting ${files[0].name}…` : `Converting ${files.length} pictures…`;
  worker.postMessage({ type: 'toCut', files, batch });
}

function savePair(pair) {
  download(pair.cutName, new Blob([pair.cut]));
  download(pair.palName, new Blob([pair.pal]));
}

// One file of the batch, where it stands in the list: its pair with a
// preview and sizes, or why it was refused.
function addConverted(data) {
  const item = document.createElement('li');
  item.dataset.index = data.index;
  if (data.type === 'convertFailed') {
    refused++;
    item.className = 'refused';
    const words = document.createElement('span');
    words.className = 'mark error';
    words.textContent = `${data.name} ${data.message}`;
    item.append(words);
  } else {
    converted.push(data);
    const canvas = document.createElement('canvas');
    const { width, height, rgba } = data.thumbnail;
    drawInto(canvas, width, height, new Uint8ClampedArray(rgba));
    const scale = THUMBNAIL_BOX / Math.max(width, height);
    canvas.style.width = `${Math.max(1, Math.round(width * scale))}px`;
    canvas.style.height = `${Math.max(1, Math.round(height * scale))}px`;
    const words = document.createElement('span');
    words.className = 'name';
    words.textContent = `${data.name}: ${data.width} × ${data.height}, ${data.cutName} (${data.cut.length.toLocaleString('en')} bytes) and ${data.palName} (${data.pal.length} bytes)`;
    const save = document.createElement('button');
    save.type = 'button';
    save.textContent = 'Save';
    save.setAttribute('aria-label', `Save ${data.cutName} and ${data.palName}`);
    save.addEventListener('click', () => savePair(data));
    item.append(canvas, words, save);
  }
  const after = [...$('converted').children].find((li) => Number(li.dataset.index) > data.index);
  $('converted').insertBefore(item, after ?? null);
}

function finishConverting(count) {
  converted.sort((a, b) => a.index - b.index);
  const [only] = converted;
  if (count === 1 && only) {
    $('convert-status').textContent = `${only.width} × ${only.height} pixels: ready as ${only.cutName} and ${only.palName}.`;
  } else if (count === 1) {
    $('convert-status').textContent = $('converted').textContent;
  } else {
    $('convert-status').textContent = `${converted.length} of ${count} pictures ready as CUT and PAL` +
      (refused > 0 ? `; ${refused} refused, as said beside ${refused === 1 ? 'it' : 'each'}.` : '.');
  }
  $('save-cut').disabled = $('save-cut-zip').disabled = converted.length === 0;
}

$('png').addEventListener('change', (event) => {
  if (event.target.files.length > 0) convert([...event.target.files]);
});
$('save-cut').addEventListener('click', () => converted.forEach(savePair));
$('save-cut-zip').addEventListener('click', () => {
  let archive;
  const entries = converted.flatMap((pair) => [{ name: pair.cutName, bytes: pair.cut }, { name: pair.palName, bytes: pair.pal }]);
  try {
    archive = zip(entries);
  } catch (error) {
    $('convert-status').textContent = `These cannot go in a ZIP archive: ${error.message}`;
    return;
  }
  const name = converted.length === 1 ? converted[0].cutName.replace(/\.cut$/, '.zip') : 'cut-pictures.zip';
  download(name, new Blob([archive], { type: 'application/zip' }));
});

// Arrow keys move between thumbnails, Home and End to the first and last.
gallery.addEventListener('keydown', (event) => {
  const buttons = [...gallery.querySelectorAll('button')];
  const at = buttons.indexOf(document.activeElement);
  if (at < 0) return;
  const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
  let next = step === undefined ? null : Math.min(buttons.length - 1, Math.max(0, at + step));
  if (event.key === 'Home') next = 0;
  if (event.key === 'End') next = buttons.length - 1;
  if (next === null) return;
  event.preventDefault();
  buttons[next].focus();
});
