// Builds the modern client's sixteen files into OUT/app: the page, the layout,
// four style sheets, the icon font, two logos, the text-encoding polyfill, the
// loader and the application bundle. Everything comes from this folder and the
// packages of the lock file.
import { copyFile, mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const here = path.dirname(fileURLToPath(import.meta.url));

export const MODERN_FILES = [
    "index.html", "layout.json",
    "css/styles.css", "css/styles_ruk.css", "css/styles_talvern.css", "css/styles_qiv.css",
    "fonts/fa-solid-900.eot", "fonts/fa-solid-900.svg", "fonts/fa-solid-900.ttf",
    "fonts/fa-solid-900.woff", "fonts/fa-solid-900.woff2",
    "images/logo.svg", "images/logo_talvern.svg",
    "js/dynamic-min.js", "js/encoding.js", "js/objectsloader-min.js",
];

// `npmDir`: the npm project the packages were installed into.
export async function buildModern(clientDir, outDir, npmDir = clientDir) {
    const require = createRequire(path.join(npmDir, "package.json"));
    const modules = path.join(npmDir, "node_modules");
    const out = path.join(outDir, "app");
    const target = (name) => path.join(out, name);
    for (const dir of ["css", "fonts", "images", "js"]) await mkdir(target(dir), { recursive: true });

    await copyFile(path.join(here, "static/index.html"), target("index.html"));
    await copyFile(path.join(here, "static/layout.json"), target("layout.json"));
    for (const logo of ["logo.svg", "logo_talvern.svg"]) {
        await copyFile(path.join(here, "images", logo), target("images/" + logo));
    }
    // The font as the package ships it, byte for byte.
    const webfonts = path.join(modules, "@fortawesome/fontawesome-free/webfonts");
    for (const ext of ["eot", "svg", "ttf", "woff", "woff2"]) {
        await copyFile(path.join(webfonts, "fa-solid-900." + ext), target("fonts/fa-solid-900." + ext));
    }
    // The polyfill's index tables first: its encoders look them up when they run.
    const encoding = path.join(modules, "text-encoding/lib");
    const indexes = await readFile(path.join(encoding, "encoding-indexes.js"), "utf8");
    const encoder = await readFile(path.join(encoding, "encoding.js"), "utf8");
    await writeFile(target("js/encoding.js"), indexes + "\n" + encoder);

    const sass = require("sass");
    for (const name of ["styles", "styles_ruk", "styles_talvern", "styles_qiv"]) {
        const result = sass.renderSync({
            file: path.join(here, "styles", name + ".scss"),
            includePaths: [modules],
            outputStyle: "compressed",
            quietDeps: true,
        });
        await writeFile(target("css/" + name + ".css"), result.css);
    }

    const esbuild = require("esbuild");
    const common = {
        bundle: true,
        minify: true,
        format: "iife",
        target: ["es2019"],
        legalComments: "eof",
        nodePaths: [modules],
        absWorkingDir: clientDir,
        define: { "process.env.NODE_ENV": '"production"' },
        logLevel: "warning",
    };
    await esbuild.build({ ...common, entryPoints: [path.join(here, "loader.mjs")],
                          outfile: target("js/objectsloader-min.js") });
    await esbuild.build({ ...common, entryPoints: [path.join(here, "app/main.mjs")],
                          outfile: target("js/dynamic-min.js") });
}

// Run alone: node src/modern/build.mjs OUT [NPM_DIR]
if (process.argv[1] === fileURLToPath(import.meta.url)) {
    const clientDir = path.resolve(here, "../..");
    await buildModern(clientDir, path.resolve(process.argv[2]), path.resolve(process.argv[3] ?? clientDir));
}
