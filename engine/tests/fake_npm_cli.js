// Stands in for npm's npm-cli.js inside the Node archives of the Vaz + Iru
// install tests.
//
//   npm-cli.js ci ... --prefix APP   copies the stand-in packages of
//                                    FAKE_NPM_PACKAGES into APP/node_modules
//                                    and links ONNX Runtime from FAKE_NPM_ONNX
//
// Every call is recorded as one JSON line (argv and the npm and model-cache
// variables it saw) in FAKE_NPM_LOG. With FAKE_NPM_FAIL_OUTPUT (a JSON list of
// lines) it prints those lines and exits with 7 instead.
//
// As npm runs onnxruntime-node's install script with its own environment, and
// that script fetches a CUDA build from outside the registry on Linux x64
// unless its setting says "skip", a `ci` without that setting fails as the
// fetch does where that host cannot be reached.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const args = process.argv.slice(2);
const SEEN = [
  'PATH',
  'npm_config_cache',
  'npm_config_update_notifier',
  'npm_config_onnxruntime_node_install',
  'DAL_CACHE_ROOT',
];
if (process.env.FAKE_NPM_LOG) {
  const env = Object.fromEntries(SEEN.filter((k) => k in process.env).map((k) => [k, process.env[k]]));
  fs.appendFileSync(process.env.FAKE_NPM_LOG, JSON.stringify({ argv: args, env }) + '\n');
}
if (process.env.FAKE_NPM_FAIL_OUTPUT) {
  for (const line of JSON.parse(process.env.FAKE_NPM_FAIL_OUTPUT)) console.log(line);
  process.exit(7);
}
if (args[0] === 'ci') {
  // onnxruntime-node's script/install-utils.js reads these two.
  const flag = process.env.ONNXRUNTIME_NODE_INSTALL || process.env.npm_config_onnxruntime_node_install;
  if (flag !== 'skip') {
    console.log('npm error path ' + path.join(args[args.indexOf('--prefix') + 1], 'node_modules/onnxruntime-node'));
    console.log('npm error command sh -c node ./script/install');
    console.log('npm error Error: getaddrinfo ENOTFOUND api.nuget.org');
    process.exit(1);
  }
  const app = args[args.indexOf('--prefix') + 1];
  const modules = path.join(app, 'node_modules');
  fs.mkdirSync(modules, { recursive: true });
  fs.cpSync(process.env.FAKE_NPM_PACKAGES, modules, { recursive: true });
  const onnx = path.join(modules, 'onnxruntime-node');
  fs.rmSync(onnx, { force: true, recursive: true });
  fs.symlinkSync(process.env.FAKE_NPM_ONNX, onnx);
  console.log('added 4 packages in 1s');
}
