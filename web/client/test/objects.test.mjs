// The objects module against fakes of the browser: what each user change puts
// into the next update request, how replies fill the catalogue, and how the
// connection recovers.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";

import { createObjects, determineUrlInstancePrefix, extractMu } from "../src/modern/objects.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

const T = {
    WAVE: 1, MPX: 2, SLIDER: 10, BOOL_CHECK: 11, DEC: 13, STRING: 14, ENUM: 15, BOOL_SWITCH: 16,
    BUTTON: 20, KORVANKOEKERROR: 23, QUENDRIXRECEIVER: 24, HEADER: 25, BOOL_STATUS: 28,
};

const sha256 = (bytes) => createHash("sha256").update(Buffer.from(bytes)).digest("hex");

function quietConsole() {
    const lines = [];
    const keep = (...a) => lines.push(a.map(String).join(" "));
    return { lines, log: keep, warn: keep, error: keep, assert: (ok, ...a) => ok || keep(...a) };
}

function setup(widgets, extra = {}) {
    const con = quietConsole();
    const objects = createObjects({
        widgets, types: T, guiIndex: "7", prefix: "/", host: "h:1", console: con, sha256,
        websocketsSupported: true, devicePixelRatio: () => 1, ...extra,
    });
    for (const id of Object.keys(widgets)) objects.SetActiveWidget(objects.getWidget(Number(id)), true);
    return { objects, con };
}

// The records of one request, without the path in front.
const records = (objects) => objects.buildRequest().replace(/^\/update7\//, "");

// Words of a reply: [type, L, id, view, ...payload, 9999].
const record = (type, id, view, payload) => [type, payload.length + 1, id, view, ...payload, 9999];
const textWords = (s) => {
    const b = [...Buffer.from(s, "utf8")];
    const out = [];
    for (let i = 0; i < b.length; i += 2) out.push((b[i] << 8) | (b[i + 1] || 0));
    return out;
};

describe("request values", () => {
    test("each change travels as its value part", () => {
        const w = {
            4648: { type: T.SLIDER, number_slider_pos: 400, text: { label: ["Delay"], value: ["x"] } },
            9048: { type: T.ENUM, text: { label: ["Card"], value: [""] } },
            4121: { type: T.STRING, text: { label: ["List"], value: [""] } },
            5889: { type: T.STRING, text: { label: ["Group"], value: [""] } },
            4647: { type: T.DEC, max_len: 5, text: { label: ["Port"], value: [""] } },
            6671: { type: T.BOOL_SWITCH, text: { label: ["On"], value: [""] } },
        };
        const { objects } = setup(w);
        records(objects); // the first request asks for everything
        objects.SetSlider(w[4648], 0.25);
        objects.SetEnum(w[9048], -1);
        objects.SetString(w[4121], "abc");
        objects.SetString(w[5889], "");
        objects.SetString(w[4647], "5001");
        objects.SetBoolean(w[6671], true);
        assert.equal(records(objects),
                     "4121,0,0,0,0,0,97,98,99/4647,0,0,0,0,0,53,48,48,49/4648,0,0,0,0,1,100,0/" +
                     "5889,0,0,0,0,0,/6671,0,0,0,0,1/9048,0,0,0,0,65535,65535/");
    });

    test("slider positions round halves up and negative positions wrap", () => {
        const w = { 1: { type: T.SLIDER, number_slider_pos: 3, text: { value: [""] } } };
        const { objects } = setup(w);
        records(objects);
        for (const [pos, expected] of [[0.5, "1,2,0"], [1 / 6, "1,1,0"], [-0.4, "1,65535,65535"],
                                       [1, "1,3,0"]]) {
            objects.SetSlider(w[1], pos);
            assert.equal(records(objects), `1,0,0,0,0,${expected}/`);
        }
    });

    test("typed slider text and UTF-8 text", () => {
        const w = {
            1: { type: T.SLIDER, number_slider_pos: 10, dirty_t: 0, text: { value: [""] } },
            2: { type: T.STRING, text: { value: [""] } },
        };
        const { objects } = setup(w);
        records(objects);
        objects.SetSliderString(w[1], "1.5");
        objects.SetString(w[2], "µs€");
        assert.equal(records(objects), "1,0,0,0,0,2,49,46,53/2,0,0,0,0,0,194,181,115,226,130,172/");
        // The typed text goes twice, then no more.
        assert.equal(records(objects), "1,0,0,0,0,2,49,46,53/2,0,0,0,0,0,194,181,115,226,130,172/");
        assert.equal(records(objects), "1,0,0,0,0/2,0,0,0,0,0,194,181,115,226,130,172/");
    });

    test("two presses before a request are one press with one counter", () => {
        const w = { 11285: { type: T.BUTTON }, 11287: { type: T.BUTTON } };
        const { objects } = setup(w);
        objects.AddTrigger(11801);
        assert.equal(records(objects), "11801,0,0,0,0,1/11285,0,0,0,1/11287,0,0,0,1/");
        objects.SetButton(w[11285]);
        objects.SetButton(w[11285]);
        objects.SetButton(w[11287]);
        assert.equal(records(objects), "11285,0,0,0,1,2/11287,0,0,0,1,3/");
        assert.equal(records(objects), "11285,0,0,0,0/11287,0,0,0,0/");
    });

    test("a press waits for the request after the one that first carries a typed text", () => {
        const w = { 11284: { type: T.STRING, is_password: true, text: { value: [""] } }, 11285: { type: T.BUTTON } };
        const { objects } = setup(w);
        records(objects);
        const reply = Uint16Array.from([...record(T.STRING, 11284, 0, [0, 0, 1, 1]),
                                        ...record(T.BUTTON, 11285, 0, [1, 1])]);
        objects.SetString(w[11284], "pw");
        objects.SetButton(w[11285]);
        assert.match(records(objects), /^11284,0,0,0,0,0,[\d,]+\/11285,0,0,0,1\/$/);
        objects.readReply(reply);
        assert.match(records(objects), /^11284,0,0,0,0,0,[\d,]+\/11285,0,0,0,0,1\/$/);
        objects.readReply(reply);
        assert.equal(records(objects), "11284,0,0,0,0/11285,0,0,0,0/");
        // With no text on its way the press goes at once.
        objects.SetButton(w[11285]);
        assert.equal(records(objects), "11284,0,0,0,0/11285,0,0,0,1,2/");
    });

    test("a password goes only as its digest", () => {
        const w = { 11284: { type: T.STRING, is_password: true, text: { value: [""] } } };
        const { objects } = setup(w);
        records(objects);
        objects.SetString(w[11284], "secret");
        const digest = createHash("sha256").update("=~^secret~5^=", "latin1").digest("hex");
        const sent = records(objects);
        assert.equal(sent, "11284,0,0,0,0,0," + [...Buffer.from(digest)].join(",") + "/");
        assert.ok(!sent.includes([...Buffer.from("secret")].join(",")));
        // Latin-1 characters count as one byte; one above U+00FF as its UTF-8 bytes.
        objects.SetString(w[11284], "é€");
        const expected = createHash("sha256")
            .update(Buffer.concat([Buffer.from("=~^é", "latin1"), Buffer.from("€"), Buffer.from("~5^=")]))
            .digest("hex");
        assert.equal(records(objects), "11284,0,0,0,0,0," + [...Buffer.from(expected)].join(",") + "/");
        // The server's (empty) text never replaces what the user typed.
        objects.readReply(Uint16Array.from([...record(T.STRING, 11284, 0, [0, 0, 1, 1]),
                                             ...record(T.STRING, 11284, 0, [0, 0, 1, 1])]));
        assert.equal(w[11284].value, "é€");
    });

    test("zoom steps, display sizes and dismissed messages", () => {
        const wave = { type: T.WAVE, zoomable: true };
        const list = { type: T.KORVANKOEKERROR, errors: [{ id: 0, dirty: 0 }, { id: 1, dirty: 0 }, { id: 2 }] };
        const { objects, con } = setup({ 10252: wave, 11086: list }, { devicePixelRatio: () => 1.5 });
        // No view yet: a forced record of size 0.
        assert.equal(records(objects), "10252,0,0,0,1/11086,0,0,0,1/");
        wave.view = [{ destroyed: false, viewing: true, forced: true, browserWidth: 301, browserHeight: 100 },
                      { destroyed: true }];
        objects.SetZoom(wave, -10, 0);
        objects.ClearError(list, 1);
        assert.equal(records(objects), "10252,0,451,150,1,32758/11086,0,0,0,0,1/");
        objects.SetZoom(wave, 10, 0);
        assert.equal(records(objects), "10252,0,451,150,1,32778/11086,0,0,0,0/");
        assert.equal(records(objects), "10252,0,451,150,0/11086,0,0,0,0/");
        wave.view[0].destroyed = true;
        assert.equal(records(objects), "10252,0,0,0,1/11086,0,0,0,0/");
        assert.ok(con.lines.includes("Only found destroyed views for widget #10252"));
    });

    test("the active table counts mounts and keeps first-added order", () => {
        const w = { 5: { type: T.HEADER }, 3: { type: T.HEADER } };
        const { objects, con } = setup({});
        objects.SetActiveWidget(objects.getWidget(404), true);
        assert.ok(con.lines.includes("Widget #404 does not exist"));
        const obj2 = createObjects({ widgets: w, types: T, guiIndex: "1", console: con });
        const five = obj2.getWidget(5);
        obj2.SetActiveWidget(five, true);
        obj2.SetActiveWidget(obj2.getWidget(3), true);
        obj2.SetActiveWidget(five, true);
        obj2.SetActiveWidget(five, false);
        assert.deepEqual(obj2.activeIds(), [5, 3]);
        obj2.SetActiveWidget(five, false);
        assert.deepEqual(obj2.activeIds(), [3]);
    });
});

describe("reading replies", () => {
    test("control records fill the catalogue", () => {
        const w = {
            4648: { type: T.SLIDER, dirty: 0, text: { label: ["Delay"], value: ["?"] } },
            11714: { type: T.SLIDER, dirty: 0, text: { label: ["State"], value: ["?"] } },
            6671: { type: T.BOOL_SWITCH, dirty: 0 },
            9048: { type: T.ENUM, dirty: 0 },
            4121: { type: T.STRING, dirty: 0 },
            525: { type: T.DEC, dirty: 0 },
            11285: { type: T.BUTTON },
            10191: { type: T.HEADER },
        };
        const { objects, con } = setup(w);
        const reply = [
            // A float slider whose value text is "1.000 sec" and number text "1.000".
            ...record(T.SLIDER, 4648, 0, [0, 0, 1, 1, 8978, 0, 4489, 0, 897, 0,
                                          9, 12590, 12336, 12320, 29541, 25344, 5, 12590, 12336, 12288]),
            ...record(T.SLIDER, 11714, 0, [0, 0, 1, 1, 2, 0, 2, 0, 0, 0, 1, 0x3200, 1, 0x3200]),
            ...record(T.BOOL_SWITCH, 6671, 0, [0, 0, 1, 0, 7]),
            ...record(T.ENUM, 9048, 0, [1, 1, 55537, 65535]),
            ...record(T.STRING, 4121, 0, [0, 0, 1, 1, ...textWords("10.0.0.1 µ õ Ω東€😀")]),
            ...record(T.DEC, 525, 0, [0, 0, 1, 1, 0x3830, 0x3830]),
            ...record(T.BUTTON, 11285, 0, [0, 1]),
            ...record(T.HEADER, 10191, 0, [1, 0]),
        ];
        objects.readReply(Uint16Array.from(reply));
        assert.deepEqual(con.lines, []);
        assert.equal(w[4648].text.value[0], "1.000 sec");
        assert.equal(w[4648].text.value_number, "1.000");
        assert.equal(w[4648].number_slider_pos, 8978);
        assert.equal(w[4648].value, 4489 / 8978);
        assert.equal(w[4648].preset_default_value, 897 / 8978);
        assert.equal(w[11714].text.value[0], "2");
        assert.equal(w[11714].value, 1);
        assert.deepEqual([w[6671].value, w[6671].enabled, w[6671].active], [1, 1, 0]);
        assert.equal(w[9048].value, -9999);
        // Texts travel in UTF-8, whole: the micro sign, a byte 0xB5 inside "õ", Greek, CJK, four bytes.
        assert.equal(w[4121].value, "10.0.0.1 \u00b5 \u00f5 \u03a9\u6771\u20ac\u{1f600}");
        assert.equal(w[525].value, "8080");
        assert.deepEqual([w[11285].enabled, w[11285].active, w[10191].enabled, w[10191].active], [0, 1, 1, 0]);
    });

    test("a changed switch ignores the first reply and follows the second", () => {
        const w = { 6671: { type: T.BOOL_SWITCH, dirty: 0, value: 0 } };
        const { objects } = setup(w);
        records(objects);
        objects.SetBoolean(w[6671], 1);
        assert.equal(records(objects), "6671,0,0,0,0,1/");
        objects.readReply(Uint16Array.from(record(T.BOOL_SWITCH, 6671, 0, [0, 0, 1, 1, 0])));
        assert.equal(w[6671].value, 1);
        assert.equal(records(objects), "6671,0,0,0,0,1/");
        objects.readReply(Uint16Array.from(record(T.BOOL_SWITCH, 6671, 0, [0, 0, 1, 1, 0])));
        assert.equal(w[6671].value, 0);
        assert.equal(records(objects), "6671,0,0,0,0/");
    });

    // A message-list record: the slots in the order given, [slot, count, text] for those in use.
    function listRecord(used) {
        const bytes = [];
        const slots = used.map(([slot]) => slot);
        for (let i = 0; i < 64; i++) if (!slots.includes(i)) used.push([i, 0, ""]);
        for (const [slot, count, text] of used) {
            bytes.push(slot >> 8, slot & 255, count >> 8, count & 255);
            if (count) {
                const even = text.length + (text.length % 2);
                bytes.push(0, even, ...Buffer.from(text.padEnd(even, "\0")));
            }
        }
        const words = [];
        for (let i = 0; i < bytes.length; i += 2) words.push((bytes[i] << 8) | bytes[i + 1]);
        return Uint16Array.from(record(T.KORVANKOEKERROR, 11086, 0, [500, 300, 1, 1, ...words]));
    }

    test("message list slots", () => {
        const list = { type: T.KORVANKOEKERROR, errors: [] };
        const { objects, con } = setup({ 11086: list });
        objects.readReply(listRecord([[2, 3, "Hello"]]));
        assert.deepEqual(con.lines, []);
        assert.equal(list.errors.length, 64);
        const { seen, ...hello } = list.errors[0];
        assert.deepEqual(hello, { text: "Hello", id: 2, count: 3, dirty: 0 });
        assert.equal(list.errors[5].count, 0);
    });

    test("the message list keeps the server's order, newest first, and a dismissal not yet sent", () => {
        const list = { type: T.KORVANKOEKERROR, errors: [] };
        const { objects } = setup({ 11086: list });
        objects.readReply(listRecord([[2, 1, "older"], [7, 1, "old"]]));
        const first = list.errors[0].seen;
        objects.ClearError(list, 7);
        objects.readReply(listRecord([[5, 1, "new"], [2, 2, "older again"], [7, 1, "old"]]));
        assert.deepEqual(list.errors.slice(0, 3).map((e) => [e.id, e.count, e.text]),
                         [[5, 1, "new"], [2, 2, "older again"], [7, 1, "old"]]);
        assert.equal(list.errors[2].dirty, 1);
        assert.equal(list.errors[2].seen, first, "an unchanged line keeps the time it came");
        assert.ok(list.errors[0].seen >= first);
        assert.ok(records(objects).endsWith(",7/"), "the dismissal goes out");
    });

    test("a misaligned record is logged and the records after it are read", () => {
        const w = { 6671: { type: T.BOOL_SWITCH, dirty: 0 }, 10191: { type: T.HEADER }, 77: { type: 99 } };
        const { objects, con } = setup(w);
        const short = [T.BOOL_SWITCH, 5, 6671, 0, 0, 0, 1, 1, 9999];   // claims one word too few
        const unknown = record(99, 77, 0, [1, 2, 3]);                 // a type without reader
        objects.readReply(Uint16Array.from([...short, ...unknown, ...record(T.HEADER, 10191, 0, [1, 1])]));
        assert.equal(w[10191].enabled, 1);
        assert.ok(con.lines.some((l) => l.startsWith("Widget 6671 of type 16")));
        assert.ok(con.lines.some((l) => l.includes("Reported difference was 4 but actual difference was 0")));
        // The record claiming too few words ends early: its end marker is not where it says.
        assert.ok(con.lines.some((l) => l.includes("Widget 6671 of type 16 reported the wrong size of 5")) ||
                  con.lines.some((l) => l.includes("Reported difference was 5")));
    });

    test("a reply recorded from the program agrees with its catalogue", () => {
        const { catalogue, words } = JSON.parse(readFileSync(path.join(here, "data", "reply.json"), "utf8"));
        const before = JSON.parse(JSON.stringify(catalogue));
        const { objects, con } = setup(catalogue);
        // The displays' own readers draw on canvases; here they only pass the payload.
        const heads = [];
        for (const type of [T.WAVE, T.MPX, T.QUENDRIXRECEIVER]) {
            objects.registerCanvasReader(type, (entry, view, w, p, count) => {
                heads.push([entry.id, w[p], w[p + 1]]);
                return count;
            });
        }
        objects.readReply(Uint16Array.from(words));
        assert.deepEqual(con.lines, []);
        assert.deepEqual(heads.map((h) => h[0]).sort(), [10172, 10173, 10251, 10252, 11159]);
        let checked = 0;
        for (const [id, was] of Object.entries(before)) {
            const now = catalogue[id];
            assert.equal(Boolean(now.enabled), was.enabled, `${id} enabled`);
            assert.equal(Boolean(now.active), was.active, `${id} active`);
            if (was.type === T.SLIDER) {
                // Replies and the catalogue carry the same UTF-8 texts, the micro sign's included.
                assert.equal(now.text.value[0], was.text.value[0], `${id} value text`);
                if (typeof was.value === "number") assert.ok(Math.abs(now.value - was.value) < 1e-5, `${id} position`);
            } else if ([T.STRING, T.DEC, T.BOOL_CHECK, T.BOOL_SWITCH, T.ENUM].includes(was.type) && was.editable) {
                // Settings only: read-outs are refreshed before a reply, not before the catalogue.
                assert.equal(String(now.value), String(was.value), `${id} value`);
            } else continue;
            checked++;
        }
        assert.ok(checked > 30, `${checked} entries compared`);
    });
});

describe("connection", () => {
    class FakeSocket {
        static all = [];
        constructor(url) {
            this.url = url;
            this.readyState = 0;
            this.sent = [];
            FakeSocket.all.push(this);
        }
        send(text) { this.sent.push(text); }
        close() { this.readyState = 3; }
        open() { this.readyState = 1; this.onopen(); }
        fail() { this.readyState = 3; this.onerror(); this.onclose({ code: 1006 }); }
        reply(code, words) {
            const buf = new ArrayBuffer(2 + 2 * words.length);
            new DataView(buf).setUint16(0, code);
            new Uint16Array(buf, 2).set(words);
            this.onmessage({ data: buf });
        }
    }

    class FakeXhr {
        static all = [];
        constructor() { FakeXhr.all.push(this); }
        open(method, url) { this.method = method; this.url = url; }
        send() {}
        answer(status, statusText = "", body = new ArrayBuffer(0)) {
            Object.assign(this, { status, statusText, response: body });
            this.onload();
        }
    }

    function connect(extra = {}) {
        FakeSocket.all = [];
        FakeXhr.all = [];
        const timers = [];
        let reloads = 0;
        const w = { 6671: { type: T.BOOL_SWITCH, dirty: 0 } };
        const { objects, con } = setup(w, {
            prefix: "/instance3/", WebSocket: FakeSocket, XMLHttpRequest: FakeXhr,
            setInterval: (fn) => timers.push(fn), reload: () => reloads++, ...extra,
        });
        return { objects, con, status: objects.qivConnectionStatus, timers, reloads: () => reloads, w };
    }

    test("websocket requests under the instance prefix, one outstanding", () => {
        const { objects, status, w } = connect();
        objects.pass();
        const ws = FakeSocket.all[0];
        assert.equal(ws.url, "ws://h:1//instance3/websocket/");
        assert.equal(status.requestInProgress, true);
        ws.open();
        objects.pass();
        assert.deepEqual(ws.sent, ["/instance3/update7/6671,0,0,0,1/"]);
        objects.pass();
        assert.equal(ws.sent.length, 1);
        ws.reply(0, record(T.BOOL_SWITCH, 6671, 0, [0, 0, 1, 1, 1]));
        objects.pass();   // sends the next request first, then reads the reply
        assert.equal(ws.sent.length, 2);
        assert.equal(w[6671].value, 1);
        ws.reply(409, []);
        assert.equal(status.errorStatus, 409);
        assert.equal(status.text, "Session expired");
        assert.equal(objects.pass(), false);
    });

    test("five failed connects fall back to HTTP polling", () => {
        const { objects, status, con } = connect();
        for (let i = 0; i < 5; i++) {
            objects.pass();
            FakeSocket.all.at(-1).fail();
            assert.equal(status.errorStatus, 0);
            assert.equal(status.text, "Server unreachable");
        }
        assert.equal(FakeSocket.all.length, 5);
        objects.pass();
        assert.equal(status.usingWebsocket, false);
        assert.ok(con.lines.includes("Too many websocket errors, falling back to http"));
        objects.pass();
        assert.equal(FakeXhr.all.length, 1);
        assert.equal(FakeXhr.all[0].method, "POST");
        assert.equal(FakeXhr.all[0].url, "http://h:1/instance3/update7/6671,0,0,0,1/");
        FakeXhr.all[0].answer(200, "OK", Uint16Array.from(record(T.BOOL_SWITCH, 6671, 0, [0, 0, 1, 1, 1])).buffer);
        assert.equal(status.errorStatus, -1);
        objects.pass();
        assert.equal(FakeXhr.all.length, 2);
        FakeXhr.all[1].answer(409, "SESSION ERROR");
        assert.equal(status.text, "SESSION ERROR; session expired");
        assert.equal(objects.pass(), false);
    });

    test("a change refused with 403 makes the page read-only: no overlay, no change sent, the server's value back", () => {
        const { objects, status, w } = connect({ websocketsSupported: false });
        objects.pass();   // switches to HTTP
        objects.SetBoolean(w[6671], 1);
        objects.pass();
        assert.equal(FakeXhr.all[0].url, "http://h:1/instance3/update7/6671,0,0,0,1,1/");
        FakeXhr.all[0].answer(403, "FORBIDDEN");
        assert.equal(status.readOnly, true);
        assert.equal(status.errorStatus, -1);
        assert.equal(objects.pass(), true, "the loop goes on");
        assert.equal(FakeXhr.all[1].url, "http://h:1/instance3/update7/6671,0,0,0,1/", "forced, without the change");
        FakeXhr.all[1].answer(200, "OK", Uint16Array.from(record(T.BOOL_SWITCH, 6671, 0, [0, 0, 1, 1, 0])).buffer);
        objects.pass();
        assert.equal(w[6671].value, 0);
        // Told at load, the page never sends a change.
        const told = connect({ websocketsSupported: false, readOnly: true });
        told.objects.pass();
        told.objects.SetBoolean(told.w[6671], 1);
        told.objects.pass();
        assert.equal(FakeXhr.all[0].url, "http://h:1/instance3/update7/6671,0,0,0,1/");
    });

    test("ten lost HTTP requests start the probe cycle, an answer reloads", () => {
        const { objects, status, timers, reloads, con } = connect({ websocketsSupported: false });
        objects.pass();   // switches to HTTP
        for (let i = 0; i < 10; i++) {
            objects.pass();
            FakeXhr.all.at(-1).answer(0);
        }
        assert.equal(FakeXhr.all.length, 10);
        assert.ok(con.lines.includes("NO RESPONSE: RESENDING PREVIOUS REQUEST!"));
        assert.equal(FakeXhr.all[9].url, FakeXhr.all[0].url);
        objects.pass();
        assert.equal(status.retryIn, 5);
        assert.equal(timers.length, 1);
        objects.pass();
        assert.equal(FakeXhr.all.length, 10, "no regular request during the probe cycle");
        const counts = [];
        for (let i = 0; i < 5; i++) {
            timers[0]();
            counts.push(status.retryIn);
        }
        assert.deepEqual(counts, [4, 3, 2, 1, -1]);
        const probe = FakeXhr.all.at(-1);
        assert.equal(probe.url, "http://h:1/instance3/update7/");
        probe.answer(0);
        assert.equal(status.retryIn, 10);
        for (let i = 0; i < 10; i++) timers[0]();
        FakeXhr.all.at(-1).answer(200);
        assert.equal(reloads(), 1);
    });
});

test("instance prefix and micro sign", () => {
    for (const [p, expected] of [["/instance3/gps", "/instance3/"], ["/gps", "/"], ["/", "/"],
                                 ["/instance03", "/instance03/"], ["/instance/x", "/"], ["/x/instance3", "/"]]) {
        assert.equal(determineUrlInstancePrefix(p), expected, p);
    }
    assert.equal(extractMu("1 &mu;s &mu;s"), "1 µs &mu;s");
});
