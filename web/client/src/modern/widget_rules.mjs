// Rules of the widgets that need no browser: how a message splits off its
// date and how an enumeration's options group under their headers.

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
