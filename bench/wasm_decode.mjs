// Decode of the typical 4096 x 4096 picture (runs of 1 to 48 pixels mixed
// with single pixels, as bench/codec_bench.cpp makes it) in the
// WebAssembly module under Node (decode, and withDecoded without the copy), beside the native filter's load of the
// same picture on its baseline codec (codec_bench's loadFileBaseline), in
// one run, round by round. Prints the medians and their ratio; further
// modules (another build of cutfilter.wasm, say without SIMD) are timed
// beside the wasm build's (build-wasm/web, or WEB_DIR).
//
//   taskset -c 1 node bench/wasm_decode.mjs [build/bench/codec_bench] [ROUNDS] [OTHER.wasm...]
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { pathToFileURL } from 'node:url';

import { SIDE, typicalPicture } from './typical_picture.mjs';

const web = process.env.WEB_DIR ?? 'build-wasm/web';
const moduleUrl = pathToFileURL(join(web, 'cutfilter.js'));
const cut = await import(moduleUrl);

const codecBench = process.argv[2] ?? 'build/bench/codec_bench';
const rounds = Number(process.argv[3] ?? 15);
const others = process.argv.slice(4);
function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

const palette = new Uint8Array(768);
const { cut: bytes } = await cut.encode({ width: SIDE, height: SIDE, indices: typicalPicture(), palette });
await cut.decode(bytes); // the module compiled, its memory grown

// Each module in a copy of cutfilter.js of its own (imported under its own
// URL), timed in turn within every round, so that the machine's slow
// moments fall on all of them alike.
const modules = [{ name: join(web, 'cutfilter.wasm'), filter: cut, times: [], inPlace: [] }];
for (const [index, other] of others.entries()) {
  const filter = await import(`${moduleUrl}?module=${index}`);
  filter.init(readFileSync(other));
  modules.push({ name: other, filter, times: [], inPlace: [] });
}
// The native figure for one round: codec_bench's own timing loop, for
// about a fifth of a second.
function nativeRound() {
  const run = spawnSync(codecBench, [
    '--benchmark_filter=^loadFileBaseline/kind:1$', '--benchmark_min_time=0.2', '--benchmark_format=json',
  ], { encoding: 'utf8', maxBuffer: 1 << 26 });
  if (run.status !== 0) throw new Error(`${codecBench}: ${run.stderr}`);
  return JSON.parse(run.stdout).benchmarks[0].real_time;
}

for (const { filter } of modules) await filter.decode(bytes);
const nativeTimes = [];
for (let i = 0; i < rounds; i++) {
  nativeTimes.push(nativeRound());
  // As the native figure, the module's own steady state: the median of a
  // few decodes in a row.
  // decode() copies the pixels out into an array of their own;
  // withDecoded() hands them over where the module made them.
  for (const { filter, times, inPlace } of modules) {
    const round = [];
    const roundInPlace = [];
    for (let k = 0; k < 7; k++) {
      let start = performance.now();
      await filter.decode(bytes);
      round.push(performance.now() - start);
      start = performance.now();
      await filter.withDecoded(bytes, null, (picture) => picture.indices.length);
      roundInPlace.push(performance.now() - start);
    }
    times.push(median(round));
    inPlace.push(median(roundInPlace));
  }
}

const nativeMs = median(nativeTimes);
console.log(`typical 4096 x 4096, ${bytes.length} bytes of CUT, medians of ${rounds} interleaved rounds`);
console.log(`native load, baseline codec: ${nativeMs.toFixed(2)} ms`);
for (const { name, times, inPlace } of modules) {
  const ms = median(times);
  const inPlaceMs = median(inPlace);
  console.log(`${name} under Node: decode ${ms.toFixed(2)} ms, ${(ms / nativeMs).toFixed(2)} x native; ` +
    `withDecoded ${inPlaceMs.toFixed(2)} ms, ${(inPlaceMs / nativeMs).toFixed(2)} x native`);
}
