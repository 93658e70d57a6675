// One-off check, run by hand (not in CI): computes the package's own network outputs on the
// synthetic inputs the engine's fixture test rebuilds, and prints them as JSON.
// The packages it needs stay out of the project's install:
//   mkdir /tmp/tfcheck && cd /tmp/tfcheck && npm init -y && npm install @tensorflow/tfjs@4.22.0 \
//       @tensorflow/tfjs-backend-wasm@4.22.0 @vladmandic/face-api@1.7.15 @vladmandic/human@3.3.6
//   QV_TFJS_PREFIX=/tmp/tfcheck node engine/tools/reference.mjs cpu > tests/engine/data/reference.json
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const require = createRequire(path.join(process.env.QV_TFJS_PREFIX || process.cwd(), 'package.json'));
const faceapi = require('@vladmandic/face-api/dist/face-api.node-wasm.js');
const tf = faceapi.tf;
const here = path.dirname(fileURLToPath(import.meta.url));
const modelDir = path.join(here, '../../node_modules/@vladmandic/face-api/model');
const secondDir = path.join(here, '../../node_modules/@vladmandic/human/models');

// Same formulas as tests/engine/reference_test.cpp.
function pattern(size, kind) {
  const a = new Float32Array(size * size * 3);
  for (let y = 0; y < size; y++)
    for (let x = 0; x < size; x++)
      for (let c = 0; c < 3; c++) {
        let v;
        if (kind === 0) v = (x * 7 + y * 13 + c * 50 + ((x * y) % 31)) % 256;
        else {
          const dx = x - size / 2, dy = y - size / 2;
          v = Math.floor(128 + 100 * Math.cos((dx * dx + dy * dy) / (size * 3) + c));
        }
        a[(y * size + x) * 3 + c] = v;
      }
  return tf.tensor4d(a, [1, size, size, 3]);
}

async function load(net, name) {
  const manifest = JSON.parse(fs.readFileSync(path.join(modelDir, `${name}-weights_manifest.json`)));
  const specs = manifest.flatMap((g) => g.weights);
  const bin = fs.readFileSync(path.join(modelDir, `${name}.bin`));
  const map = tf.io.decodeWeights(bin.buffer.slice(bin.byteOffset, bin.byteOffset + bin.length), specs);
  net.loadFromWeightMap(map);
}

await tf.setBackend(process.argv[2] || 'cpu');
await tf.ready();
const rec = new faceapi.FaceRecognitionNet();
await load(rec, 'face_recognition_model');
const lm = new faceapi.FaceLandmark68Net();
await load(lm, 'face_landmark_68_model');

// The second descriptor network, a graph model, fed as its library feeds it: the face crop in
// 0..1 resized to the input size (no-op here) and scaled to 0..255.
const graph = JSON.parse(fs.readFileSync(path.join(secondDir, 'faceres.json')));
const secondBin = fs.readFileSync(path.join(secondDir, 'faceres.bin'));
const second = await tf.loadGraphModel(tf.io.fromMemory({
  modelTopology: graph.modelTopology,
  weightSpecs: graph.weightsManifest.flatMap((g) => g.weights),
  weightData: secondBin.buffer.slice(secondBin.byteOffset, secondBin.byteOffset + secondBin.length),
  format: graph.format,
  signature: graph.signature,
}));

const out = { backend: tf.getBackend(), feature: [], landmarks: [], second: [] };
for (const kind of [0, 1]) {
  const f = rec.forwardInput(await faceapi.toNetInput(pattern(150, kind)));
  out.feature.push(Array.from(await f.data()));
  const l = lm.runNet(await faceapi.toNetInput(pattern(112, kind)));
  out.landmarks.push(Array.from(await l.data()));
  const crop = tf.div(pattern(224, kind), 255);
  const input = tf.mul(tf.image.resizeBilinear(crop, [224, 224], false), 255);
  const s = second.execute(input, 'global_pooling/Mean');
  out.second.push(Array.from(await s.data()));
}
process.stdout.write(JSON.stringify(out) + '\n');
