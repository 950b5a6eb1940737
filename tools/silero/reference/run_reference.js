#!/usr/bin/env node
// Runs the Silero VAD ONNX model with ONNX Runtime frame by frame, as a reference.
//
//   node run_reference.js MODEL.onnx INPUT.f32 OUTPUT.f32 [--threads N]
//
// INPUT: raw little-endian float32 samples, 16 kHz mono. Every whole frame of 512
// samples is scored with the 64 samples before it as context (zeros at the start)
// and the recurrent state carried from frame to frame. OUTPUT: one float32
// probability per frame. One line of figures goes to standard output:
//   frames=<n> seconds=<compute time> fps=<frames per second>
'use strict';

const fs = require('fs');
const path = require('path');

function loadOrt() {
  const roots = [];
  if (process.env.RAVLIN_ORT_DIR) roots.push(process.env.RAVLIN_ORT_DIR);
  const cache = process.env.RAVLIN_DEPS_DIR ||
    path.join(process.env.XDG_CACHE_HOME || path.join(require('os').homedir(), '.cache'), 'ravlin-deps');
  roots.push(path.join(cache, 'onnxruntime-node-1.30.0'));
  for (const r of roots) {
    const p = path.join(r, 'node_modules', 'onnxruntime-node');
    if (fs.existsSync(p)) return require(p);
  }
  throw new Error('onnxruntime-node not found; run scripts/deps.sh');
}

const FRAME = 512;
const CONTEXT = 64;
const HIDDEN = 128;

async function main() {
  const args = process.argv.slice(2);
  let threads = 1;
  const pos = [];
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--threads') threads = parseInt(args[++i], 10);
    else pos.push(args[i]);
  }
  if (pos.length !== 3 || !(threads >= 1)) {
    process.stderr.write('usage: run_reference.js MODEL.onnx INPUT.f32 OUTPUT.f32 [--threads N]\n');
    process.exit(2);
  }
  const [modelPath, inPath, outPath] = pos;
  const ort = loadOrt();
  const session = await ort.InferenceSession.create(modelPath, {
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  });

  const buf = fs.readFileSync(inPath);
  if (buf.length % 4 !== 0) throw new Error('input is not a float32 array');
  const samples = new Float32Array(buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.length));
  const nFrames = Math.floor(samples.length / FRAME);
  const probs = new Float32Array(nFrames);

  const window = new Float32Array(CONTEXT + FRAME);
  let state = new ort.Tensor('float32', new Float32Array(2 * HIDDEN), [2, 1, HIDDEN]);
  const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);
  const t0 = process.hrtime.bigint();
  for (let f = 0; f < nFrames; f++) {
    window.copyWithin(0, FRAME, FRAME + CONTEXT);  // last context samples of the previous frame
    if (f === 0) window.fill(0, 0, CONTEXT);
    window.set(samples.subarray(f * FRAME, (f + 1) * FRAME), CONTEXT);
    const input = new ort.Tensor('float32', window.slice(), [1, CONTEXT + FRAME]);
    const out = await session.run({ input, state, sr });
    probs[f] = out.output.data[0];
    state = out.stateN;
  }
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  fs.writeFileSync(outPath, Buffer.from(probs.buffer));
  process.stdout.write(`frames=${nFrames} seconds=${secs.toFixed(4)} fps=${(nFrames / Math.max(secs, 1e-9)).toFixed(1)}\n`);
}

main().catch((e) => {
  process.stderr.write(`run_reference: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
