// Runs an objects.js reply in a fresh script context and prints what a browser
// client would see as JSON: GUI_INDEX, WEBSOCKETS_SUPPORTED, WIDGETTYPE and the
// WIDGET entries keyed by id. Fields left undefined print as "<undefined>",
// since JSON has no such value.
//
// Usage: node objects_dump.js FILE   (an HTTP reply, or a bare script)
'use strict';
const fs = require('fs');
const vm = require('vm');

const raw = fs.readFileSync(process.argv[2], 'utf8');
const headEnd = raw.indexOf('\r\n\r\n');
const script = raw.startsWith('HTTP/') && headEnd >= 0 ? raw.slice(headEnd + 4) : raw;

const context = vm.createContext({});
vm.runInContext(script, context, { filename: 'objects.js' });

function plain(value) {
    if (value === undefined) return '<undefined>';
    if (Array.isArray(value)) return value.map(plain);
    if (value !== null && typeof value === 'object') {
        const out = {};
        for (const key of Object.keys(value)) out[key] = plain(value[key]);
        return out;
    }
    return value;
}

const widgets = {};
for (const id of Object.keys(context.WIDGET)) widgets[id] = plain(context.WIDGET[id]);
const types = {};
for (const name of Object.keys(context.WIDGETTYPE)) types[name] = context.WIDGETTYPE[name];
process.stdout.write(JSON.stringify({
    GUI_INDEX: plain(vm.runInContext('typeof GUI_INDEX === "undefined" ? undefined : GUI_INDEX', context)),
    WEBSOCKETS_SUPPORTED: plain(vm.runInContext(
        'typeof WEBSOCKETS_SUPPORTED === "undefined" ? undefined : WEBSOCKETS_SUPPORTED', context)),
    WIDGETTYPE: types,
    WIDGET: widgets,
}));
