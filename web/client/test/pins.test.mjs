// The browser libraries and build tools are pinned: package.json names each at
// one exact version and the lock file installs exactly that one.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";

const client = path.join(path.dirname(fileURLToPath(import.meta.url)), "..");
const read = (name) => JSON.parse(readFileSync(path.join(client, name), "utf8"));

const PINNED = {
    "vue": "2.6.11",
    "vue-router": "3.5.1",
    "bootstrap": "4.5.2",
    "@fortawesome/fontawesome-free": "5.15.1",
    "filepond": "4.28.2",
    "popper.js": "1.16.1",
    "text-encoding": "0.7.0",
    "resize-observer-polyfill": "1.5.1",
    "smoothscroll-polyfill": "0.4.4",
    "js-sha256": "0.9.0",
    "jquery": "1.8.3",
};
const TOOLS = ["esbuild", "sass", "terser"];

test("package.json and the lock name the pinned versions", () => {
    const pkg = read("package.json");
    const lock = read("package-lock.json");
    const declared = { ...pkg.dependencies, ...pkg.devDependencies };
    for (const [name, version] of Object.entries(PINNED)) {
        assert.equal(declared[name], version, `package.json: ${name}`);
        assert.equal(lock.packages["node_modules/" + name]?.version, version, `lock: ${name}`);
        assert.equal(lock.packages[""].dependencies?.[name] ?? lock.packages[""].devDependencies?.[name],
                     version, `lock root: ${name}`);
    }
    for (const name of TOOLS) {
        assert.match(declared[name] ?? "", /^\d+\.\d+\.\d+$/, `build tool ${name} has an exact version`);
        assert.equal(lock.packages["node_modules/" + name]?.version, declared[name], `lock: ${name}`);
    }
});
