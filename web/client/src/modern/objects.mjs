// The objects module: the modern client's side of the update exchange. It keeps
// exactly one update request outstanding, asks in each request for every widget
// on screen and carries the user's changes, reads the binary reply record by
// record into the widget catalogue, and recovers from lost connections.
//
// Everything the browser provides (the catalogue, sockets, requests, timers,
// hashing) comes in through `env`, so node runs the same code against fakes.

export const END_MARKER = 9999;

const WS_ERROR_LIMIT = 10;
const HTTP_ERROR_LIMIT = 10;
const HTTP_TIMEOUT_MS = 6000;
const FIRST_PROBE_SECONDS = 5;
const NEXT_PROBE_SECONDS = 10;

// "/instance3/gps" -> "/instance3/"; anything else -> "/". The digits are kept
// as the path has them, so the server sees the same prefix the page came under.
export function determineUrlInstancePrefix(pathname) {
    const m = /^\/instance(\d+)/.exec(pathname || "");
    return m ? "/instance" + m[1] + "/" : "/";
}

export function extractMu(text) {
    return typeof text === "string" ? text.replace("&mu;", "\u00b5") : text;
}

// A 32-bit value as the two 16-bit halves the server puts together again.
export function split32(value) {
    const v = Number(value) >>> 0;
    return [v & 0xffff, v >>> 16];
}

function utf8Bytes(text) {
    const bytes = [];
    for (const ch of String(text)) {
        const c = ch.codePointAt(0);
        if (c < 0x80) bytes.push(c);
        else if (c < 0x800) bytes.push(0xc0 | (c >> 6), 0x80 | (c & 63));
        else if (c < 0x10000) bytes.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
        else bytes.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    }
    return bytes;
}

// A text as its UTF-8 byte numbers; "" gives nothing after the comma before it.
export function encodeText(text) {
    return utf8Bytes(text).join(",");
}

// The digest a password travels as. Characters up to U+00FF count as one byte
// (their Latin-1 code); one above that has no Latin-1 code and is taken as its
// UTF-8 bytes, so no two different passwords share a digest.
export function passwordDigest(text, sha256Hex) {
    const bytes = [];
    for (const ch of "=~^" + text + "~5^=") {
        const c = ch.codePointAt(0);
        if (c <= 0xff) bytes.push(c);
        else bytes.push(...utf8Bytes(ch));
    }
    return sha256Hex(bytes);
}

// Text words: two UTF-8 bytes a word, the earlier in the high half. The low
// byte of a word counts only when it is not 0 (the padding of an odd length).
export function decodeTextWords(words, start, count, decoder) {
    const bytes = [];
    for (let i = 0; i < count; i++) {
        const w = words[start + i];
        bytes.push(w >> 8);
        if ((w & 0xff) !== 0) bytes.push(w & 0xff);
    }
    return decoder.decode(new Uint8Array(bytes));
}

// The number of bytes a text takes in UTF-8, as the decoder counts a field's limit.
export function utf8Length(text) {
    return utf8Bytes(text).length;
}

function lowerDirty(entry) {
    if (entry.dirty > 0) entry.dirty--;
    return entry.dirty;
}

export function createObjects(env) {
    const widgets = env.widgets;
    const T = env.types;
    const log = env.console || console;
    // Made at first use: the page loads its TextDecoder polyfill after this module.
    let textDecoder = env.textDecoder || null;
    const decoder = { decode: (bytes) => (textDecoder = textDecoder || new TextDecoder("utf-8")).decode(bytes) };
    const prefix = env.prefix || "/";
    const canvasReaders = {};

    const status = {
        errorStatus: -1,
        text: "",
        retrying: false,
        retryIn: -1,
        usingWebsocket: true,
        websocketOpen: false,
        errorCount: 0,
        requestInProgress: false,
        lastUrl: "",
        xhrUrlPrefix: prefix,
        // Reached by a name under which the server refuses changes: the page
        // reads, and sends no change.
        readOnly: !!env.readOnly,
    };

    let waitingReply = null;
    let socket = null;
    let requestCounter = 1;
    let probeTimer = null;
    // Id -> number of mounted components showing it; a Map keeps first-added order.
    const activeWidgets = new Map();
    let pendingTriggers = [];

    const nextCounter = () => requestCounter++;

    function getWidget(id) {
        let entry = widgets[id];
        if (!entry) {
            entry = { text: { label: ["Unknown widget #" + id], value: ["000"] }, type: "unknown" };
        }
        entry.id = id;
        if (entry.text && Array.isArray(entry.text.label)) entry.text.label[0] = extractMu(entry.text.label[0]);
        return entry;
    }

    // --- changes the widgets make -------------------------------------------------

    function SetBoolean(entry, v) {
        entry.dirty_value = v;
        entry.value = v;
        entry.dirty = 2;
    }
    function SetSlider(entry, position) {
        entry.dirty_position = position;
        entry.value = position;
        entry.dirty = 2;
    }
    function SetSliderString(entry, text) {
        entry.dirty_text = text;
        entry.dirty_t = 2;
    }
    function SetString(entry, text) {
        entry.dirty_value = text;
        entry.value = text;
        entry.dirty = 2;
    }
    function SetEnum(entry, v) {
        entry.dirty_value = v;
        entry.value = v;
        entry.dirty = 2;
    }
    // Presses between two requests count once.
    function SetButton(entry) {
        entry.forced = true;
        entry.dirty = 1;
    }
    function SetZoom(entry, delta, view) {
        const slot = entry.view && entry.view[view];
        if (!slot) return;
        slot.dirty = 1;
        slot.dirty_value = delta;
        slot.forced = true;
    }
    // No display of this server carries the reset in its record: for them it
    // only asks for a full record.
    function ResetCanvas(entry, kind) {
        entry.reset = kind === "undo" ? 2 : 3;
        entry.forced = true;
    }
    function ClearError(entry, index) {
        const slot = Array.isArray(entry.errors) ? entry.errors.find((e) => e && e.id === index) : null;
        if (slot) slot.dirty = 1;
    }
    function AddTrigger(id) {
        if (!pendingTriggers.includes(id)) pendingTriggers.push(id);
    }
    function SetActiveWidget(entry, on) {
        if (entry.type === "unknown") {
            log.log("Widget #" + entry.id + " does not exist");
            return;
        }
        entry.forced = true;
        const count = activeWidgets.get(entry.id) || 0;
        if (on) activeWidgets.set(entry.id, count + 1);
        else if (count <= 1) activeWidgets.delete(entry.id);
        else activeWidgets.set(entry.id, count - 1);
    }

    // Sizes a display view: the server is asked for this size times the device
    // pixel ratio, so it renders exactly the pixels drawn.
    function resizeCanvas(view, canvas, width, height, maxWidth) {
        if (!view) return;
        const w = Math.min(Math.ceil(width), maxWidth || Infinity);
        const h = Math.ceil(height);
        if (!(w > 0) || !(h > 0)) {
            view.viewing = false;
            return;
        }
        if (canvas && canvas.style) {
            canvas.style.width = width + "px";
            canvas.style.height = height + "px";
        }
        view.is_new = true;
        view.forced = true;
        view.browserWidth = w;
        view.browserHeight = h;
    }

    // --- building a request -------------------------------------------------------

    const isDisplay = (type) => type === T.WAVE || type === T.MPX || type === T.QUENDRIXRECEIVER;
    const isBool = (type) => type === T.BOOL_CHECK || type === T.BOOL_SWITCH || type === T.BOOL_STATUS;

    function valuePart(entry, holdPresses) {
        const type = entry.type;
        if (type === T.SLIDER) {
            if (entry.dirty > 0) {
                const steps = Math.floor(entry.dirty_position * entry.number_slider_pos + 0.5);
                return [1, ...split32(steps)].join(",");
            }
            if (entry.dirty_t > 0) {
                entry.dirty_t--;
                return "2," + encodeText(entry.dirty_text);
            }
            return null;
        }
        if (isBool(type)) return entry.dirty > 0 ? (entry.dirty_value ? "1" : "0") : null;
        if (type === T.STRING || type === T.DEC) {
            if (!(entry.dirty > 0)) return null;
            let text = entry.value == null ? "" : String(entry.value);
            if (entry.is_password && text !== "") text = passwordDigest(text, env.sha256);
            return "0," + encodeText(text);
        }
        if (type === T.ENUM) return entry.dirty > 0 ? split32(parseInt(entry.dirty_value, 10)).join(",") : null;
        if (type === T.BUTTON) {
            if (!(entry.dirty > 0) || holdPresses) return null;
            entry.dirty--;
            return String(nextCounter());
        }
        if (type === T.KORVANKOEKERROR && Array.isArray(entry.errors)) {
            const ids = [];
            for (const slot of entry.errors) {
                if (slot && slot.dirty) {
                    ids.push(slot.id);
                    slot.dirty = 0;
                }
            }
            return ids.length ? ids.join(",") : null;
        }
        return null;
    }

    function displayRecords(id, entry, ratio) {
        const out = [];
        const views = Array.isArray(entry.view) ? entry.view : [];
        views.forEach((view, index) => {
            if (!view || view.destroyed) return;
            const w = Math.floor((view.browserWidth || 0) * ratio);
            const h = Math.floor((view.browserHeight || 0) * ratio);
            let rec = [id, index, w, h, view.forced || entry.forced ? 1 : 0].join(",");
            if (view.viewing) view.forced = false;
            if (entry.type === T.WAVE && view.dirty) {
                const v = 32768 + view.dirty_value;
                if (v >= 0 && v <= 65535) rec += "," + v;
                view.dirty = 0;
                view.dirty_value = 0;
            }
            out.push(rec + "/");
        });
        if (out.length === 0) {
            if (views.length > 0) log.assert(false, "Only found destroyed views for widget #" + id);
            out.push(id + ",0,0,0,1/");
        }
        return out.join("");
    }

    function buildRecords() {
        let text = "";
        for (const id of pendingTriggers) text += id + ",0,0,0,0," + nextCounter() + "/";
        pendingTriggers = [];
        const ratio = env.devicePixelRatio ? env.devicePixelRatio() : 1;
        // A press waits for the next request while a typed text goes out for
        // the first time: the server enables a button by the text it holds
        // (a password typed), and acts on a press only once it has taken it.
        const holdPresses = [...activeWidgets.keys()].some((id) => {
            const entry = widgets[id];
            return !!entry && (entry.type === T.STRING || entry.type === T.DEC) && entry.dirty === 2;
        });
        for (const id of activeWidgets.keys()) {
            const entry = widgets[id];
            if (!entry) {
                log.log("Widget #" + id + " does not exist");
                continue;
            }
            if (isDisplay(entry.type)) {
                text += displayRecords(id, entry, ratio);
            } else {
                const part = valuePart(entry, holdPresses);
                // A change the server would refuse stays home, and the widget shows the server's value again.
                const dropped = part !== null && status.readOnly;
                if (dropped) dropChange(entry);
                let rec = id + ",0,0,0," + (entry.forced ? 1 : 0);
                if (part !== null && !dropped) rec += "," + part;
                text += rec + "/";
            }
            entry.forced = false;
        }
        return text;
    }

    function dropChange(entry) {
        entry.dirty = 0;
        entry.dirty_t = 0;
        entry.forced = true;
    }

    // Changes refused under this name: none is sent from now on, and every
    // widget on screen asks for the server's value again.
    function becomeReadOnly() {
        status.readOnly = true;
        for (const id of activeWidgets.keys()) {
            const entry = widgets[id];
            if (entry && !isDisplay(entry.type)) dropChange(entry);
        }
    }

    const updatePath = () => prefix + "update" + env.guiIndex + "/";
    const buildRequest = () => updatePath() + buildRecords();

    // --- reading a reply ----------------------------------------------------------

    function readControl(type, entry, w, p, count) {
        if (type === T.SLIDER) {
            entry.enabled = w[p + 2];
            entry.active = w[p + 3];
            const full = w[p + 4] | (w[p + 5] << 16);
            const pos = w[p + 6] | (w[p + 7] << 16);
            const def = w[p + 8] | (w[p + 9] << 16);
            let q = p + 10;
            const n1 = w[q];
            const text1 = decodeTextWords(w, q + 1, Math.ceil(n1 / 2), decoder);
            q += 1 + Math.ceil(n1 / 2);
            const n2 = w[q];
            const text2 = decodeTextWords(w, q + 1, Math.ceil(n2 / 2), decoder);
            q += 1 + Math.ceil(n2 / 2);
            if (entry.text) {
                if (Array.isArray(entry.text.value)) entry.text.value.splice(0, 1, text1);
                else entry.text.value = [text1];
                entry.text.value_number = text2;
            }
            entry.number_slider_pos = full;
            entry.current_slider_pos = pos;
            if (lowerDirty(entry) === 0 && full !== 0) {
                entry.value = pos / full;
                entry.preset_default_value = def / full;
            }
            return q - p;
        }
        if (isBool(type)) {
            entry.enabled = w[p + 2];
            entry.active = w[p + 3];
            if (lowerDirty(entry) === 0) entry.value = w[p + 4] === 0 ? 0 : 1;
            return 5;
        }
        if (type === T.ENUM) {
            entry.enabled = w[p];
            entry.active = w[p + 1];
            const value = (w[p + 2] | (w[p + 3] << 16)) | 0;
            entry.value = lowerDirty(entry) > 0 ? entry.dirty_value : value;
            return 4;
        }
        if (type === T.STRING || type === T.DEC) {
            entry.enabled = w[p + 2];
            entry.active = w[p + 3];
            const text = decodeTextWords(w, p + 4, count - 4, decoder);
            if (lowerDirty(entry) === 0 && !entry.is_password) entry.value = text;
            return count;
        }
        if (type === T.BUTTON || type === T.HEADER) {
            entry.enabled = w[p];
            entry.active = w[p + 1];
            return 2;
        }
        if (type === T.KORVANKOEKERROR) {
            entry.enabled = w[p + 2];
            entry.active = w[p + 3];
            // The server lists the slots newest first, and the list keeps that
            // order. A line that changed is stamped with the time it arrived
            // (the page's own messages are stamped so too, and both read
            // newest first together); a dismissal not yet sent stays marked.
            const before = new Map((Array.isArray(entry.errors) ? entry.errors : []).map((e) => [e && e.id, e]));
            const arrived = Date.now();
            const errors = [];
            let q = p + 4;
            const end = p + count;
            while (q + 1 < end) {
                const slot = w[q];
                const n = w[q + 1];
                q += 2;
                let text = "";
                if (n > 0) {
                    const bytes = w[q];
                    text = decodeTextWords(w, q + 1, Math.ceil(bytes / 2), decoder);
                    q += 1 + Math.ceil(bytes / 2);
                }
                const old = before.get(slot);
                const same = old && old.count === n && old.text === text;
                errors.push({ text, id: slot, count: n, dirty: n > 0 && old ? old.dirty || 0 : 0,
                              seen: same ? old.seen : arrived });
            }
            entry.errors = errors;
            return q - p;
        }
        return 0;
    }

    function readReply(words) {
        const w = words;
        let pos = 0;
        while (pos < w.length - 2) {
            const typeWord = w[pos];
            const type = typeWord & 0xff;
            let length = w[pos + 1];
            let q = pos + 2;
            if (typeWord & 0x8000) {
                length += w[q] * 65536;
                q++;
            }
            const id = w[q];
            const view = w[q + 1];
            const payload = q + 2;
            const count = length - 1;
            const entry = widgets[id];
            let consumed = 0;
            if (entry) {
                const reader = canvasReaders[type];
                try {
                    consumed = reader ? reader(entry, view, w, payload, count) : readControl(type, entry, w, payload, count);
                } catch (e) {
                    log.error(e);
                }
            }
            const end = payload + count;
            if (w[payload + consumed] !== END_MARKER) {
                log.error("Widget " + id + " of type " + type + "\nReported difference was " + length +
                          " but actual difference was " + consumed);
                log.log(entry, w.subarray ? w.subarray(pos) : w.slice(pos));
            } else if (w[end] !== END_MARKER) {
                log.error("Widget " + id + " of type " + type + " reported the wrong size of " + length +
                          "\nExpected checksum is 9999 but saw " + w[end]);
                for (let c = -3; c <= 3; c++) log.error("c = " + c + " , rs = " + w[end + c]);
                log.log(entry, w.subarray ? w.subarray(pos) : w.slice(pos));
            }
            pos = end + 1;
        }
    }

    // --- transports ---------------------------------------------------------------

    function goodReply(words) {
        waitingReply = words;
        status.errorCount = 0;
        status.requestInProgress = false;
        status.errorStatus = -1;
        status.retrying = false;
    }

    function closeSocket() {
        if (socket) {
            try {
                socket.onclose = socket.onerror = socket.onmessage = socket.onopen = null;
                socket.close();
            } catch (e) {
                /* already gone */
            }
        }
        socket = null;
        status.websocketOpen = false;
    }

    function sendWebsocket() {
        if (!env.websocketsSupported || status.errorCount >= WS_ERROR_LIMIT) {
            if (env.websocketsSupported) log.warn("Too many websocket errors, falling back to http");
            status.errorCount = 0;
            status.retrying = true;
            status.usingWebsocket = false;
            closeSocket();
            return;
        }
        const OPEN = 1;
        const CONNECTING = 0;
        if (!socket || (socket.readyState !== OPEN && socket.readyState !== CONNECTING)) {
            closeSocket();
            status.websocketOpen = false;
            status.requestInProgress = true;
            const ws = new env.WebSocket("ws://" + env.host + "/" + prefix + "websocket/");
            ws.binaryType = "arraybuffer";
            socket = ws;
            ws.onopen = () => {
                status.requestInProgress = false;
                status.errorCount = 0;
                status.errorStatus = -1;
                status.retrying = false;
                status.websocketOpen = true;
            };
            ws.onmessage = (event) => {
                const data = event.data;
                const bytes = new Uint8Array(data);
                const code = bytes.length >= 2 ? bytes[0] * 256 + bytes[1] : -2;
                if (code === 0) {
                    goodReply(new Uint16Array(data, 2, (data.byteLength - 2) >> 1));
                } else if (code === 409) {
                    status.requestInProgress = false;
                    status.errorStatus = 409;
                    status.text = "Session expired";
                    status.retrying = false;
                } else if (code === 403) {
                    status.requestInProgress = false;
                    becomeReadOnly();
                } else {
                    status.requestInProgress = false;
                    status.errorStatus = code;
                    status.text = "Error " + code;
                    status.retrying = false;
                }
            };
            ws.onclose = (event) => {
                status.requestInProgress = false;
                status.errorStatus = 0;
                status.text = "Server unreachable";
                status.retrying = true;
                status.websocketOpen = false;
                if (!event || event.code !== 1000) status.errorCount++;
            };
            ws.onerror = () => {
                status.requestInProgress = false;
                status.retrying = true;
                status.errorCount++;
            };
            return;
        }
        if (socket.readyState === OPEN) {
            if (status.errorCount === 0) {
                status.lastUrl = buildRequest();
            } else {
                log.log("No response, resending previous request.");
            }
            status.requestInProgress = true;
            socket.send(status.lastUrl);
        }
    }

    function post(url, done) {
        const xhr = new env.XMLHttpRequest();
        xhr.open("POST", url, true);
        xhr.timeout = HTTP_TIMEOUT_MS;
        xhr.responseType = "arraybuffer";
        let finished = false;
        const finish = () => {
            if (finished) return;
            finished = true;
            done(xhr);
        };
        xhr.onload = finish;
        xhr.onerror = finish;
        xhr.ontimeout = finish;
        xhr.onabort = finish;
        xhr.send("");
    }

    function startProbeCycle() {
        status.retryIn = FIRST_PROBE_SECONDS;
        if (probeTimer !== null) return;
        probeTimer = env.setInterval(() => {
            if (status.retryIn > 0) {
                status.retryIn--;
                if (status.retryIn > 0) return;
            }
            if (status.retryIn !== 0) return;
            status.retryIn = -1;
            post("http://" + env.host + prefix + "update" + env.guiIndex + "/", (xhr) => {
                if (xhr.status === 0) status.retryIn = NEXT_PROBE_SECONDS;
                else env.reload();
            });
        }, 1000);
    }

    function sendHttp() {
        status.requestInProgress = true;
        if (status.errorCount === 0) {
            status.lastUrl = "http://" + env.host + buildRequest();
        } else if (status.retrying) {
            if (status.errorCount >= HTTP_ERROR_LIMIT) {
                status.errorCount = 0;
                startProbeCycle();
                return;
            }
            log.log("NO RESPONSE: RESENDING PREVIOUS REQUEST!");
        }
        post(status.lastUrl, (xhr) => {
            status.requestInProgress = false;
            if (xhr.status === 200) {
                goodReply(new Uint16Array(xhr.response, 0, xhr.response.byteLength >> 1));
                return;
            }
            log.log("Received response code:", xhr.status);
            if (xhr.status === 0) {
                status.errorCount++;
                status.errorStatus = 0;
                status.text = "Server unreachable";
                status.retrying = true;
            } else if (xhr.status === 409) {
                status.errorStatus = 409;
                status.text = xhr.statusText + "; session expired";
                status.retrying = false;
            } else if (xhr.status === 403) {
                // A change refused under this name: the page goes on reading without changes.
                becomeReadOnly();
            } else {
                status.errorStatus = xhr.status;
                status.text = xhr.statusText;
                status.retrying = false;
            }
        });
    }

    function send() {
        if (status.usingWebsocket) sendWebsocket();
        else sendHttp();
    }

    // One pass of the loop; returns whether the loop should go on.
    function pass() {
        if (waitingReply) {
            const reply = waitingReply;
            waitingReply = null;
            send();
            readReply(reply);
        } else if (!status.requestInProgress) {
            send();
        }
        return status.errorStatus === -1 || status.retrying;
    }

    function step() {
        if (pass() && env.requestAnimationFrame) env.requestAnimationFrame(step);
    }

    return {
        qivConnectionStatus: status,
        getWidget,
        extractMu,
        SetBoolean,
        SetSlider,
        SetSliderString,
        SetString,
        SetEnum,
        SetButton,
        SetZoom,
        ResetCanvas,
        ClearError,
        AddTrigger,
        SetActiveWidget,
        resizeCanvas,
        step,
        pass,
        buildRequest,
        readReply,
        determineUrlInstancePrefix,
        registerCanvasReader: (type, reader) => {
            canvasReaders[type] = reader;
        },
        close: closeSocket,
        activeIds: () => [...activeWidgets.keys()],
    };
}
