#!/usr/bin/env node
// Runs the hook_contract binary built for this machine with our arguments.
// npm installs it as one of this package's optional dependencies: the one
// whose os and cpu fields fit the machine, and none of the others.
"use strict";

const childProcess = require("child_process");
const path = require("path");

const { version, optionalDependencies } = require("../package.json");
const scope = "@hook-contract/";
const platform = `${process.platform}-${process.arch}`;
const packageName = scope + platform;

// Ends the run without having checked anything: the status hook_contract
// itself gives a wrong argument, so a CI job cannot take it for a verdict.
function fail(first, ...more) {
  process.stderr.write([`hook-contract: ${first}`, ...more.map((line) => `  ${line}`), ""].join("\n"));
  process.exit(2);
}

const platforms = Object.keys(optionalDependencies || {})
  .filter((name) => name.startsWith(scope))
  .map((name) => name.slice(scope.length));
if (!platforms.includes(platform)) {
  fail(`there is no build for this machine (${platform}), only for ${platforms.join(", ")}`);
}

let manifest;
try {
  manifest = require.resolve(`${packageName}/package.json`);
} catch {
  fail(
    `the package ${packageName}, which holds the binary for this machine, is not installed.`,
    "npm leaves optional dependencies out with --omit=optional (or --no-optional), and",
    "an install copied from another kind of machine lacks it. Install it with:",
    `  npm install ${packageName}@${version}`,
  );
}
const installed = require(manifest).version;
if (installed !== version) {
  fail(
    `${packageName} is version ${installed}, and this launcher belongs to ${version}.`,
    `Install the matching one with: npm install ${packageName}@${version}`,
  );
}

const binary = path.join(
  path.dirname(manifest),
  "bin",
  process.platform === "win32" ? "hook_contract.exe" : "hook_contract",
);
const result = childProcess.spawnSync(binary, process.argv.slice(2), { stdio: "inherit" });
if (result.error) fail(`cannot run ${binary}: ${result.error.message}`);
if (result.signal) {
  process.stderr.write(`hook-contract: ${binary} was ended by ${result.signal}\n`);
  process.exit(1);
}
process.exit(result.status);
