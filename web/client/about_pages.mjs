// Builds the two about pages of the classic table into OUT/classic: the
// decoder's and the encoder's, each with its product name, the line of rights
// and the notices of the libraries the program links and of those its web
// interface serves. The notices are read where the build finds them: the
// copyright files of the installed Debian packages, and the licence files of
// the npm packages of the lock file; the full licence texts those files refer
// to follow at the end. Every file read is listed in a depfile, so that an
// upgraded package makes a new page.
//   node about_pages.mjs OUT --version V --boost-package P [--depfile F]
// V is the program's version, P the Debian package of the Boost headers the
// build uses (libboost1.74-dev), F where to list the files read.
import { mkdir, readdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

// The libraries the program links, by the Debian package the build takes
// them from. `licence` names the licence of a copyright file that does not
// follow the machine-readable format; `mainOnly` shows only the licence of
// the package's own files, for a copyright file that lists every file of a
// large distribution.
function linkedLibraries(boostPackage) {
    return [
        { name: "FFTW", package: "libfftw3-dev" },
        { name: "PortAudio", package: "portaudio19-dev", licence: "MIT" },
        { name: "libsodium", package: "libsodium-dev" },
        { name: "Crypto++", package: "libcrypto++-dev" },
        // Boost's file runs to two megabytes, one entry per source file; its
        // licence asks no notice of object code.
        { name: "Boost", package: boostPackage, mainOnly: true },
        { name: "{fmt}", package: "libfmt-dev" },
        { name: "nlohmann-json", package: "nlohmann-json3-dev" },
        { name: "libsndfile", package: "libsndfile1-dev" },
        { name: "JACK", package: "libjack-jackd2-dev" },
        { name: "ALSA", package: "libasound2-dev" },
    ];
}

// Names for the npm packages whose own name is not the one users know.
const SERVED_NAMES = {
    "@fortawesome/fontawesome-free": "Font Awesome Free (icon font)",
    "bootstrap": "Bootstrap",
    "filepond": "FilePond",
    "jquery": "jQuery",
    "popper.js": "Popper.js",
    "vue": "Vue.js",
    "vue-router": "Vue Router",
};

// Packages whose notice is the leading comment of the file served rather
// than a licence file: jQuery's npm package carries the licence of its node
// wrapper only, and Popper.js ships none.
const NOTICE_FROM_SOURCE = {
    "jquery": "tmp/jquery.js",
    "popper.js": "dist/umd/popper.js",
};

// Full names of the licence names the copyright files use.
const LICENCE_NAMES = {
    "GPL-2+": "GNU General Public License, version 2 or later",
    "ISC": "ISC License",
    "Boost": "Boost Software License 1.0",
    "BSL-1.0": "Boost Software License 1.0",
    "Expat": "MIT License",
    "Expat with embedded exception": "MIT License, with an exception for embedded code",
    "LGPL-2.1+": "GNU Lesser General Public License, version 2.1 or later",
    "MIT": "MIT License",
};

// ALSA's copyright file writes its licence "LPGL-2.1+".
const MISSPELT_LICENCES = { "LPGL-2.1+": "LGPL-2.1+" };

const COMMON_LICENCES = "/usr/share/common-licenses";

function escapeHtml(text) {
    return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

function anchor(name) {
    return name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "");
}

// The paragraphs of a machine-readable copyright file, each a map from field
// name to its value (continuation lines joined, " ." read as an empty line),
// or null when the file does not follow that format.
function copyrightParagraphs(text) {
    const paragraphs = [];
    let fields = null;
    let last = null;
    for (const line of text.split("\n")) {
        if (line.trim() === "") {
            fields = null;
            continue;
        }
        if (/^[ \t]/.test(line) && last !== null) {
            const rest = line.slice(1);
            fields.set(last, fields.get(last) + "\n" + (rest.trim() === "." ? "" : rest));
            continue;
        }
        const match = /^([^\s:][^:]*):[ \t]?(.*)$/.exec(line);
        if (!match) continue;
        if (fields === null) {
            fields = new Map();
            paragraphs.push(fields);
        }
        last = match[1];
        fields.set(last, match[2]);
    }
    const header = paragraphs[0];
    if (!header || !header.has("Format") || !header.get("Format").includes("copyright-format")) return null;
    return paragraphs;
}

// The licence name and text of a package's own files ("Files: *"): the text
// given under the name there, else the stand-alone paragraph of that name.
function mainLicence(paragraphs) {
    const own = paragraphs.find((p) => p.has("Files") && p.get("Files").trim() === "*");
    if (!own || !own.has("License")) return null;
    const [name, ...inline] = own.get("License").split("\n");
    let text = inline.join("\n").trim();
    if (text === "") {
        const standalone = paragraphs.find((p) => p.keys().next().value === "License" &&
                                                  p.get("License").split("\n")[0].trim() === name.trim());
        if (standalone) text = standalone.get("License").split("\n").slice(1).join("\n").trim();
    }
    return { name: name.trim(), copyright: (own.get("Copyright") ?? "").trim(), text };
}

async function readRecorded(file, read) {
    read.add(file);
    return readFile(file, "utf8");
}

async function linkedNotice(library, read) {
    const file = path.join("/usr/share/doc", library.package, "copyright");
    let text;
    try {
        text = await readRecorded(file, read);
    } catch {
        throw new Error(`${file} is missing: install ${library.package} (tools/install-deps)`);
    }
    const paragraphs = copyrightParagraphs(text);
    const main = paragraphs ? mainLicence(paragraphs) : null;
    const named = library.licence ?? main?.name;
    const licence = MISSPELT_LICENCES[named] ?? named;
    if (!licence) throw new Error(`${file} names no licence for the package's own files`);
    const notice = library.mainOnly && main ? `Copyright: ${main.copyright}\n\n${main.text}` : text.trimEnd();
    return { name: library.name, source: `Debian package ${library.package}`, licence, notice };
}

// The first comment of a source file, from "/*" to "*/".
function leadingComment(source) {
    const start = source.indexOf("/*");
    const end = source.indexOf("*/", start);
    return start < 0 || end < 0 ? "" : source.slice(start, end + 2);
}

async function servedNotice(modules, pkg, read) {
    const dir = path.join(modules, pkg);
    const meta = JSON.parse(await readRecorded(path.join(dir, "package.json"), read));
    const licence = meta.license ?? (meta.licenses ?? []).map((l) => l.type).join(" OR ");
    let notice;
    if (NOTICE_FROM_SOURCE[pkg]) {
        notice = leadingComment(await readRecorded(path.join(dir, NOTICE_FROM_SOURCE[pkg]), read));
    } else {
        const file = (await readdir(dir)).find((f) => /^(licen[cs]e|copying)/i.test(f));
        if (!file) throw new Error(`the npm package ${pkg} has no licence file`);
        notice = await readRecorded(path.join(dir, file), read);
    }
    if (!licence || !notice.trim()) throw new Error(`no licence or notice found for the npm package ${pkg}`);
    return { name: `${SERVED_NAMES[pkg] ?? pkg} ${meta.version}`, source: `npm package ${pkg}@${meta.version}`,
             licence, notice: notice.trimEnd() };
}

// The full licence texts that the notices point to in the common licences folder.
async function referencedLicences(notices, read) {
    const names = new Set();
    const pattern = /\/usr\/share\/common-licenses\/([A-Za-z0-9.+_-]+)/g;
    for (const { notice } of notices) {
        for (const match of notice.matchAll(pattern)) names.add(match[1].replace(/\.+$/, ""));
    }
    const texts = [];
    for (const name of [...names].sort()) {
        try {
            texts.push({ name, text: (await readRecorded(path.join(COMMON_LICENCES, name), read)).trimEnd() });
        } catch {
            // A name the folder does not hold: the notice's own words stand.
        }
    }
    return texts;
}

function licenceLine(licence) {
    const full = LICENCE_NAMES[licence];
    if (!full) return escapeHtml(licence);
    return full.includes(licence) ? escapeHtml(full) : `${escapeHtml(full)} (${escapeHtml(licence)})`;
}

function section(entry) {
    return `<h3 id="${anchor(entry.name)}">${escapeHtml(entry.name)}</h3>
<p>Licence: ${licenceLine(entry.licence)}<br>From: ${escapeHtml(entry.source)}</p>
<pre>${escapeHtml(entry.notice)}</pre>
`;
}

function page(product, version, linked, served, licences) {
    return `<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<title>About ${product}</title>
<style>
body { font-family: sans-serif; margin: 2em; color: #102030; }
pre { white-space: pre-wrap; font-size: 9pt; background: #f4f4f4; padding: 0.5em; }
</style>
</head>
<body>
<h1>${product}</h1>
<p>Version ${escapeHtml(version)}</p>
<p>Copyright &copy; Korvan. All rights reserved.</p>
<h2>Libraries</h2>
<p>${product} is built with the libraries below. Each is used under its own licence, whose notice follows its name.</p>
${linked.map(section).join("")}<h2>Served to the browser</h2>
<p>The web interface serves these libraries and the icon font to the browser, as published.</p>
${served.map(section).join("")}<h2>Licence texts</h2>
<p>The full texts of the licences the notices above refer to.</p>
${licences.map((l) => `<h3 id="licence-${anchor(l.name)}">${escapeHtml(l.name)}</h3>\n<pre>${escapeHtml(l.text)}</pre>\n`).join("")}</body>
</html>
`;
}

async function buildAboutPages(clientDir, outDir, { version, boostPackage, depfile, modules }) {
    const read = new Set();
    const linked = [];
    for (const library of linkedLibraries(boostPackage)) linked.push(await linkedNotice(library, read));
    const project = JSON.parse(await readRecorded(path.join(clientDir, "package.json"), read));
    const served = [];
    for (const pkg of Object.keys(project.dependencies).sort()) {
        served.push(await servedNotice(modules ?? path.join(clientDir, "node_modules"), pkg, read));
    }
    const licences = await referencedLicences([...linked, ...served], read);

    const out = path.join(outDir, "classic");
    await mkdir(out, { recursive: true });
    const outputs = [];
    for (const [file, product] of [["AboutQuendrixDecoder.html", "Korvan Quendrix Decoder"],
                                   ["AboutQuendrixEncoder.html", "Korvan Quendrix Encoder"]]) {
        const target = path.join(out, file);
        await writeFile(target, page(product, version, linked, served, licences));
        outputs.push(target);
    }
    if (depfile) {
        const quote = (p) => p.replace(/([ #\\])/g, "\\$1");
        await writeFile(depfile, `${outputs.map(quote).join(" ")}: ${[...read].map(quote).join(" ")}\n`);
    }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
    const { values, positionals } = parseArgs({
        allowPositionals: true,
        options: {
            "version": { type: "string" },
            "boost-package": { type: "string" },
            "depfile": { type: "string" },
            "modules": { type: "string" },
        },
    });
    if (positionals.length !== 1 || !values.version || !values["boost-package"]) {
        throw new Error("usage: node about_pages.mjs OUT --version V --boost-package P [--depfile F] [--modules DIR]");
    }
    const clientDir = path.dirname(fileURLToPath(import.meta.url));
    await buildAboutPages(clientDir, path.resolve(positionals[0]),
                          { version: values.version, boostPackage: values["boost-package"], depfile: values.depfile,
                            modules: values.modules && path.resolve(values.modules) });
}
