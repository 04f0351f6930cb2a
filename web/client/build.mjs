// Builds the browser files that the web server embeds, from the packages
// pinned in package-lock.json, into the folder named by the first argument:
// one subfolder per embedded table ("app" for the browser client, "classic"
// for the classic interface). The second names the npm project the packages
// were installed into (its node_modules); by default this folder. The build
// tree holds the output; nothing here is committed.
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

import { buildModern } from "./src/modern/build.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] ?? path.join(here, "dist"));
const npmDir = path.resolve(process.argv[3] ?? here);
const { minify } = createRequire(path.join(npmDir, "package.json"))("terser");

async function write(name, text) {
  const target = path.join(out, name);
  await mkdir(path.dirname(target), { recursive: true });
  await writeFile(target, text);
}

// jQuery 1.8.3 for the classic pages. The npm package is a wrapper for node;
// the library as browsers load it is its tmp/jquery.js. Its licence comment
// ("/*!") stays.
async function classicJquery() {
  const source = await readFile(path.join(npmDir, "node_modules/jquery/tmp/jquery.js"), "utf8");
  const result = await minify(source, { compress: true, mangle: true, format: { comments: "some" } });
  await write("classic/jquery-1.8.3.min.js", result.code);
}

// The modern client's sixteen files (src/modern).
async function modernClient() {
  await buildModern(here, out, npmDir);
}

const steps = [classicJquery, modernClient];
for (const step of steps) await step();
