// Rules of the widgets that need no browser: how a message splits off its
// date and how an enumeration's options group under their headers.

import { utf8Length } from "./objects.mjs";

// "2026/12/17 16:40:00 text" -> date and time for the footer, the rest (every
// line of it) as the message.
export function splitMessage(text) {
    const m = /^(\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d) ([\s\S]*)$/.exec(text || "");
    return m ? { date: m[1], message: m[2] } : { date: "", message: text || "" };
}

// The options of an enumeration in display order: options before the first
// header ungrouped, then one group per header (a level above 0).
export function groupOptions(options) {
    const loose = [];
    const groups = [];
    for (const o of options || []) {
        if (o.l > 0) groups.push({ label: o.t, options: [] });
        else if (groups.length) groups[groups.length - 1].options.push(o);
        else loose.push(o);
    }
    return { loose, groups };
}

// Why a port field's text cannot be a port, or "" when it can: a port is a
// whole number from 1 to 65535.
export function portRefusal(text) {
    const t = String(text == null ? "" : text).trim();
    if (t === "") return "Empty: a port from 1 to 65535 is needed";
    if (!/^\d+$/.test(t)) return "Not a number: a port from 1 to 65535 is needed";
    const n = Number(t);
    if (n < 1 || n > 65535) return "Out of range: a port from 1 to 65535 is needed";
    return "";
}

// Why a text is too long for a field that holds `limit` bytes (UTF-8, as the
// decoder counts them), or "" when it fits; no limit when `limit` is not above 0.
export function lengthRefusal(text, limit, unit) {
    const bytes = utf8Length(String(text == null ? "" : text));
    if (!(limit > 0) || bytes <= limit) return "";
    return "Too long: " + bytes + " " + (unit || "bytes") + ", at most " + limit + " fit";
}

// Why a number field's text is no value of its range, or "" when it is one:
// the whole text one decimal number (blanks around it allowed), as the server
// judges it. `range`: {low, high, whole, text} from the catalogue.
export function numberRefusal(text, range) {
    const needed = "a number from " + range.text + " is needed";
    const t = String(text == null ? "" : text).replace(/^[ \t]+|[ \t]+$/g, "");
    if (t === "") return "Empty: " + needed;
    const n = Number(t);
    if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t) || !isFinite(n)) return "Not a number: " + needed;
    if (range.whole && Math.floor(n) !== n) return "Not a whole number: " + needed;
    if (n < range.low || n > range.high) return "Out of range: " + needed;
    return "";
}
