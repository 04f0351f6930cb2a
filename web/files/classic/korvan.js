// The classic interface's runtime. It keeps every widget of a classic page
// up to date through the binary update protocol, over a WebSocket first and,
// once that has failed ten times without a good reply, over HTTP POST until
// the page is reloaded; it sends the user's changes with the next request,
// hands each control's state to the page's update_old_ functions and draws
// the display widgets (WAVE, MPX, receiver status) into their canvases.
//
// Replies are 16-bit words in the browser's byte order, which is little
// endian like the server's; only the message code in front of a WebSocket
// reply is read high byte first.

var button_click_id = 1;
var OLDSTYLE = false;
var SCROLLING = { block: false, touch_block: false, x: 0, y: 0 };

var KORVAN_MAX_ERRORS = 10;
var KORVAN_HTTP_TIMEOUT = 6000;
var KORVAN_END_MARK = 9999;
var KORVAN_ABSENT = 32768;

var korvan = {
  reply: null,           // words of the last reply not yet drawn
  waiting: false,        // a request or a connection attempt is outstanding
  httpErrors: 0,
  lastRequest: '',
  socket: null,
  wsOpen: false,
  wsOpening: false,
  wsErrors: 0,
  wsFailed: false,
  readOnly: false,       // reached by a name that may not change settings
  deciding: false,       // a text field's change waits to learn where the focus went
  replies: 0             // replies read since the page loaded
};

var KORVAN_READ_ONLY_TEXT = 'read only: open by IP address or host name to change settings';

// ---------------------------------------------------------------------------
// User changes

// Returns false when the change is refused here, as every change is on a
// read-only page: the control then shows the server's value again.
function on_receive(event, data) {
  var w = WIDGET[data.id];
  if (!w) return false;
  if (korvan.readOnly) {
    korvan_drop_change(w);
    return false;
  }
  switch (w.type) {
    case WIDGETTYPE.SLIDER:
      w.dirty_position = parseFloat(unescape(String(data.value)));
      w.value = w.dirty_position;
      w.dirty = 2;
      break;
    case WIDGETTYPE.BOOL_CHECK:
    case WIDGETTYPE.BOOL_SWITCH:
    case WIDGETTYPE.BOOL_STATUS:
      w.dirty_value = Number(data.value) ? 1 : 0;
      w.value = w.dirty_value;
      w.dirty = 2;
      break;
    case WIDGETTYPE.STRING:
      w.dirty_value = String(data.value);
      w.dirty = 2;
      break;
    case WIDGETTYPE.DEC:
      w.dirty_value = unescape(String(data.value));
      w.dirty = 2;
      break;
    case WIDGETTYPE.ENUM:
      if (OLDSTYLE) {
        w.dirty_value = unescape(String(data.value));
        w.dirty = 2;
      }
      break;
    case WIDGETTYPE.BUTTON:
      w.dirty_value = 1;
      w.dirty = 1;
      break;
  }
  return true;
}

// The change stays home, and the next reply brings the server's whole record.
function korvan_drop_change(w) {
  w.dirty = 0;
  if (w.type === WIDGETTYPE.ENUM) w.dirty_value = -1;
  for (var i = 0; w.view && i < w.view.length; i++) if (w.view[i]) w.view[i].forced = true;
}

// Under a name that may not change settings the page reads on and says so
// once, above its widgets; nothing it holds is sent any more.
function korvan_become_read_only() {
  if (!korvan.readOnly) {
    korvan.readOnly = true;
    var line = document.createElement('div');
    line.className = 'read-only-line';
    line.style.cssText = 'background: #3a2a00; color: #ffc870; text-align: center; padding: 4px 8px; ' +
                         'font-family: Arial,Helvetica,sans-serif; font-size: 13px; white-space: normal;';
    line.textContent = KORVAN_READ_ONLY_TEXT;
    document.body.insertBefore(line, document.body.firstChild);
  }
  for (var id in WIDGET) if (WIDGET[id] && WIDGET[id].initialized) korvan_drop_change(WIDGET[id]);
}

// A text field's change counts only when the operator confirms it in this
// page: Enter, or moving to another of its controls. The change that the
// browser raises as the window, the tab or this frame loses the focus is held:
// the text waits in the field, and goes out when the operator, back, confirms
// it; a page left meanwhile takes it nowhere.
function korvan_text_field(element) {
  return element && element.tagName === 'INPUT' && typeof element.onchange === 'function';
}

function korvan_commit(field) {
  field.korvanHeld = false;
  field.onchange();
}

// The field whose focus went elsewhere, while it is not yet known where: this
// frame learns that its window lost the focus only after the field has lost it.
var korvan_leaving = null;

function korvan_decide(commit) {
  var field = korvan_leaving;
  if (!field) return;
  korvan_leaving = null;
  korvan.deciding = false;
  if (commit) korvan_commit(field);
  else field.korvanHeld = true;
}

function korvan_decide_soon(field) {
  korvan_decide(document.hasFocus());
  korvan_leaving = field;
  korvan.deciding = true;
  setTimeout(function () { if (korvan_leaving === field) korvan_decide(document.hasFocus()); }, 0);
}

function korvan_watch_changes() {
  document.addEventListener('change', function (event) {
    var field = event.target;
    if (!korvan_text_field(field)) return;
    event.stopPropagation();
    if (field.korvanTabbed) korvan_commit(field);
    else if (!document.hasFocus()) field.korvanHeld = true;
    else if (document.activeElement === field) korvan_commit(field);   // Enter
    else korvan_decide_soon(field);
  }, true);
  // Focus taken by another control of the page, or by another window or frame.
  document.addEventListener('focusin', function () { korvan_decide(true); }, true);
  window.addEventListener('blur', function () { korvan_decide(false); });
  // A held text changed again raises a change of its own.
  document.addEventListener('input', function (event) {
    if (korvan_text_field(event.target)) event.target.korvanHeld = false;
  }, true);
  // Tab is a move to another control even out of the last one, where the focus
  // leaves the frame.
  document.addEventListener('keydown', function (event) {
    var field = event.target;
    if (!korvan_text_field(field)) return;
    var tab = event.key === 'Tab' || event.keyCode === 9;
    if (field.korvanHeld && (tab || event.key === 'Enter' || event.keyCode === 13)) korvan_commit(field);
    else if (tab) field.korvanTabbed = true;
  }, true);
  document.addEventListener('blur', function (event) {
    var field = event.target;
    if (!korvan_text_field(field)) return;
    field.korvanTabbed = false;
    if (field.korvanHeld && document.hasFocus()) korvan_decide_soon(field);
  }, true);
}

// ---------------------------------------------------------------------------
// Requests

function korvan_elements() {
  var groups = ['.well-slider', '.switch', '.checkbox', '.btn-checkbox', 'canvas', '.oldstyle'];
  var all = [];
  for (var g = 0; g < groups.length; g++) {
    var found = document.querySelectorAll(groups[g]);
    if (groups[g] === '.oldstyle') OLDSTYLE = found.length > 0;
    for (var i = 0; i < found.length; i++) all.push(found[i]);
  }
  return all;
}

function korvan_low_high(value) {
  if (value < 0) value += 4294967296;
  return (value % 65536) + ',' + Math.floor(value / 65536);
}

// A text as its UTF-8 bytes, one number each: the decoder keeps every text in
// UTF-8. A lone surrogate travels as what it is, which the decoder refuses.
function korvan_utf8_bytes(text) {
  var bytes = [];
  for (var i = 0; i < text.length; i++) {
    var c = text.charCodeAt(i);
    var next = i + 1 < text.length ? text.charCodeAt(i + 1) : 0;
    if (c >= 0xd800 && c < 0xdc00 && next >= 0xdc00 && next < 0xe000) {
      c = 0x10000 + ((c - 0xd800) << 10) + (next - 0xdc00);
      i++;
    }
    if (c < 0x80) bytes.push(c);
    else if (c < 0x800) bytes.push(0xc0 | (c >> 6), 0x80 | (c & 63));
    else if (c < 0x10000) bytes.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    else bytes.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
  }
  return bytes;
}

function korvan_char_codes(text) {
  var bytes = korvan_utf8_bytes(text);
  var out = '';
  for (var i = 0; i < bytes.length; i++) out += ',' + bytes[i];
  return out;
}

// A press waits for the next request while a typed text goes out: the server
// enables a button by the text it holds (a password typed), and acts on a
// press only once it has taken it.
function korvan_text_going_out(elements) {
  if (korvan.deciding) return true;
  for (var e = 0; e < elements.length; e++) {
    var w = WIDGET[parseInt(elements[e].id, 10)];
    if (w && (w.type === WIDGETTYPE.STRING || w.type === WIDGETTYPE.DEC) && w.dirty > 0) return true;
  }
  return false;
}

function UpdateArraysAndUrl() {
  var url = '/update' + GUI_INDEX + '/';
  var elements = korvan_elements();
  var holdPresses = korvan_text_going_out(elements);
  var seen = {};
  for (var e = 0; e < elements.length; e++) {
    var element = elements[e];
    var id = parseInt(element.id, 10);
    var w = WIDGET[id];
    if (isNaN(id) || !w) continue;
    var index = seen[id] || 0;
    seen[id] = index + 1;
    var canvas = element.tagName === 'CANVAS';
    var width = canvas ? element.clientWidth : 0;
    var height = canvas ? element.clientHeight : 0;
    if (!w.initialized) {
      w.initialized = true;
      w.is_new = true;
      w.view = [];
      w.dirty = 0;
    }
    if (!w.view[index]) {
      w.view[index] = { element: element, id: id, is_new: true, forced: true,
                        previous_size_x: width, previous_size_y: height, drag: 0, drag_dirty: false };
    }
    var view = w.view[index];
    view.element = element;
    var forced = view.forced || (canvas && (width !== view.previous_size_x || height !== view.previous_size_y));
    if (forced) {
      view.forced = false;
      view.previous_size_x = width;
      view.previous_size_y = height;
    }
    url += id + ',' + index + ',' + width + ',' + height + ',' + (forced ? 1 : 0);
    url += korvan_payload(w, view, holdPresses);
    url += '/';
  }
  return url;
}

function korvan_payload(w, view, holdPresses) {
  if (w.type === WIDGETTYPE.WAVE) {
    if (!view.drag_dirty) return '';
    var distance = view.drag + 32768;
    view.drag = 0;
    view.drag_dirty = false;
    return distance >= 0 && distance <= 65535 ? ',' + distance : '';
  }
  if (!(w.dirty > 0)) return '';
  if (w.type === WIDGETTYPE.BUTTON && holdPresses) return '';
  w.dirty--;
  switch (w.type) {
    case WIDGETTYPE.SLIDER:
      var positions = w.number_slider_pos || w.steps || 0;
      return ',1,' + korvan_low_high(Math.floor(w.dirty_position * positions + 0.5));
    case WIDGETTYPE.BOOL_CHECK:
    case WIDGETTYPE.BOOL_SWITCH:
    case WIDGETTYPE.BOOL_STATUS:
      return w.dirty_value ? ',1' : ',0';
    case WIDGETTYPE.STRING:
    case WIDGETTYPE.DEC:
      return ',0' + korvan_char_codes(String(w.dirty_value));
    case WIDGETTYPE.ENUM:
      return ',' + korvan_low_high(parseInt(w.dirty_value, 10) || 0);
    case WIDGETTYPE.BUTTON:
      return ',' + (button_click_id++);
  }
  return '';
}

// The frameset is the classic interface's page: loading it again opens a new
// session for all of its frames (the frames' own addresses name the old one).
// The frameset this page is a frame of; the page itself where it stands alone
// or a page of another site frames it.
var korvan_frameset = (function () {
  try {
    return window.top.document ? window.top : window;
  } catch (e) {
    return window;
  }
})();

// One notice and one reload for the whole frameset. Until the new page comes
// the frames ask nothing more: each reply would bring the notice again and
// start the reload over, on a slow machine as long as the replies kept coming.
function korvan_reload(text) {
  if (korvan_frameset.korvanReloading) return;
  korvan_frameset.korvanReloading = true;
  alert(text);
  korvan_frameset.location.reload();
}

function korvan_next_text() {
  return korvan.lastRequest = UpdateArraysAndUrl();
}

function loadXMLDoc() {
  korvan.waiting = true;
  // The server refuses this page a WebSocket (objects.js says so): it polls from the start.
  if (typeof WEBSOCKETS_SUPPORTED !== 'undefined' && WEBSOCKETS_SUPPORTED === false) korvan.wsFailed = true;
  if (korvan.wsErrors >= KORVAN_MAX_ERRORS) {
    korvan.wsFailed = true;
    korvan.wsErrors = 0;
    korvan.httpErrors = korvan.lastRequest !== '' ? 1 : 0;
  }
  if (!korvan.wsFailed) {
    if (!korvan.wsOpen) {
      korvan_open_socket();
      return;
    }
    if (korvan.socket.readyState !== WebSocket.OPEN) return;  // stays waiting until it closes
    var text;
    if (korvan.wsErrors === 0) {
      text = korvan_next_text();
    } else {
      console.log('NO RESPONSE: RESENDING PREVIOUS REQUEST!');
      text = korvan.lastRequest;
    }
    korvan.socket.send(text);
    return;
  }
  korvan_post();
}

function korvan_open_socket() {
  window.onunload = function () {
    if (korvan.socket && korvan.socket.readyState === WebSocket.OPEN) korvan.socket.close();
  };
  var socket;
  korvan.wsOpening = true;
  try {
    socket = new WebSocket('ws://' + window.location.host + '/websocket');
  } catch (failure) {
    korvan.wsOpening = false;
    korvan.wsErrors++;
    korvan.waiting = false;
    console.log('WebSocket: ' + failure);
    return;
  }
  korvan.socket = socket;
  socket.binaryType = 'arraybuffer';
  socket.onopen = function () {
    korvan.wsOpen = true;
    korvan.wsOpening = false;
    korvan.waiting = false;
  };
  socket.onmessage = function (message) {
    var data = message.data;
    if (!(data instanceof ArrayBuffer) || data.byteLength < 2) {
      korvan.waiting = false;
      return;
    }
    var bytes = new Uint8Array(data);
    var code = bytes[0] * 256 + bytes[1];
    if (code === 0) {
      korvan.wsErrors = 0;
      korvan.reply = new Uint16Array(data, 2, (data.byteLength - 2) >> 1);
    } else if (code === 403) {
      korvan_become_read_only();
    } else {
      korvan.wsErrors++;
      socket.close();
      var text = '';
      for (var i = 2; i < bytes.length; i++) if (bytes[i] !== 0) text += String.fromCharCode(bytes[i]);
      if (code === 409) {
        korvan_reload('Your session has expired');
      } else {
        console.log('ERROR ' + code + ': ' + text);
      }
    }
    korvan.waiting = false;
  };
  socket.onclose = function (event) {
    korvan.wsOpen = false;
    korvan.wsOpening = false;
    korvan.waiting = false;
    if (!event.wasClean) console.log('[close] Connection died');
  };
  socket.onerror = function () {
    korvan.wsErrors++;
    socket.close();
    console.log('WebSocket error ' + korvan.wsErrors);
    korvan.waiting = false;
  };
}

function korvan_post() {
  var text;
  if (korvan.httpErrors === 0) {
    text = korvan_next_text();
  } else {
    console.log('NO RESPONSE: RESENDING PREVIOUS REQUEST!');
    text = korvan.lastRequest;
  }
  var request = new XMLHttpRequest();
  request.open('POST', text, true);
  request.timeout = KORVAN_HTTP_TIMEOUT;
  request.responseType = 'arraybuffer';
  request.onloadend = function () {
    if (request.status === 200) {
      korvan.reply = new Uint16Array(request.response || new ArrayBuffer(0));
      korvan.httpErrors = 0;
    } else if (request.status === 0) {
      korvan.reply = null;
      if (++korvan.httpErrors >= KORVAN_MAX_ERRORS) {
        korvan.httpErrors = 0;
        korvan.waiting = false;
        korvan_reload('Connection is lost');
        return;
      }
    } else if (request.status === 409) {
      korvan.waiting = false;
      korvan_reload('Your session has expired');
      return;
    } else if (request.status === 403) {
      // A change refused under this name: the page goes on reading without changes.
      korvan_become_read_only();
    } else {
      alert('HTTP status: ' + request.status);
    }
    korvan.waiting = false;
  };
  request.send('');
}

// ---------------------------------------------------------------------------
// Replies

// Text words, two UTF-8 bytes a word, the earlier in the high half; a zero low
// half is the padding of an odd length.
function korvan_text(words, start, count) {
  var bytes = [];
  for (var i = 0; i < count; i++) {
    var word = words[start + i];
    bytes.push(word >> 8);
    if ((word & 255) !== 0) bytes.push(word & 255);
  }
  if (!korvan.textDecoder) korvan.textDecoder = new TextDecoder('utf-8');
  return korvan.textDecoder.decode(new Uint8Array(bytes));
}

function korvan_first_record(w) {
  if (!w.is_new) return;
  w.is_new = false;
  w.dirty = 0;
  w.forced = true;
  if (w.type === WIDGETTYPE.ENUM) w.dirty_value = -1;
}

function korvan_lower(w, by) {
  w.dirty = Math.max(0, (w.dirty || 0) - by);
}

function ReadSlider(w, words, p) {
  var enabled = words[p + 2];
  var positions = words[p + 4] + words[p + 5] * 65536;
  var current = words[p + 6] + words[p + 7] * 65536;
  var n1 = words[p + 10];
  var at = p + 11;
  var text = korvan_text(words, at, (n1 + 1) >> 1);
  at += (n1 + 1) >> 1;
  var n2 = words[at];
  at += 1 + ((n2 + 1) >> 1);
  korvan_first_record(w);
  w.number_slider_pos = positions;
  w.current_slider_pos = current;
  w.enabled = enabled;
  korvan_lower(w, 1);
  var relative = w.dirty > 0 ? w.dirty_position : (positions > 0 ? current / positions : 0);
  w.relative = relative;
  Korvan.event('receive', { id: w.id, relative: relative, text: text });
  if (OLDSTYLE) update_old_slider(w.id, enabled, text, relative);
  return at - p;
}

function ReadBool(w, words, p) {
  var enabled = words[p + 2];
  var value = words[p + 4] !== 0 ? 1 : 0;
  korvan_first_record(w);
  w.enabled = enabled;
  korvan_lower(w, 1);
  if (w.dirty === 0) w.value = value;
  Korvan.event('receive', { id: w.id, value: value });
  if (OLDSTYLE) update_old_checkbox(w.id, enabled, w.value);
  return 5;
}

function ReadEnum(w, words, p) {
  var enabled = words[p];
  var received = (words[p + 2] | (words[p + 3] << 16)) >> 0;
  korvan_first_record(w);
  w.enabled = enabled;
  korvan_lower(w, 1);
  var value = w.dirty > 0 ? parseInt(w.dirty_value, 10) : received;
  w.value = value;
  Korvan.event('receive', { id: w.id, value: value });
  if (OLDSTYLE) update_old_enum(w.id, enabled, value, false, w.dirty > 0);
  return 4;
}

function ReadButton(w, words, p) {
  korvan_first_record(w);
  w.enabled = words[p];
  if (OLDSTYLE) update_old_button(w.id, words[p]);
  return 2;
}

function ReadHeader(w, words, p) {
  korvan_first_record(w);
  w.enabled = words[p];
  return 2;
}

function ReadString(w, words, p, count) {
  var enabled = words[p + 2];
  var text = korvan_text(words, p + 4, count - 4);
  korvan_first_record(w);
  w.enabled = enabled;
  korvan_lower(w, OLDSTYLE ? 2 : 1);
  if (w.is_password) return count;
  if (w.dirty === 0) w.value = text;
  Korvan.event('receive', { id: w.id, relative: w.value });
  if (OLDSTYLE) update_old_string(w.id, enabled, w.value);
  return count;
}

// A number typed into a field (the stream and web ports): shown in the field
// as the list widgets are.
function ReadDec(w, words, p, count) {
  var enabled = words[p + 2];
  var text = korvan_text(words, p + 4, count - 4);
  korvan_first_record(w);
  w.enabled = enabled;
  korvan_lower(w, 1);
  w.value = w.dirty > 0 ? w.dirty_value : text;
  Korvan.event('receive', { id: w.id, value: w.value });
  if (OLDSTYLE) update_old_enum(w.id, enabled, w.value, false, false);
  return count;
}

function korvan_read_record(w, type, viewIndex, words, p, count) {
  switch (type) {
    case WIDGETTYPE.SLIDER: return ReadSlider(w, words, p);
    case WIDGETTYPE.BOOL_CHECK:
    case WIDGETTYPE.BOOL_SWITCH:
    case WIDGETTYPE.BOOL_STATUS: return ReadBool(w, words, p);
    case WIDGETTYPE.ENUM: return ReadEnum(w, words, p);
    case WIDGETTYPE.BUTTON: return ReadButton(w, words, p);
    case WIDGETTYPE.HEADER: return ReadHeader(w, words, p);
    case WIDGETTYPE.STRING: return ReadString(w, words, p, count);
    case WIDGETTYPE.DEC: return ReadDec(w, words, p, count);
    case WIDGETTYPE.WAVE: return DrawWave(w, viewIndex, words, p, count);
    case WIDGETTYPE.MPX: return DrawMpx(w, viewIndex, words, p, count);
    case WIDGETTYPE.QUENDRIXRECEIVER: return DrawMpxReceiver(w, viewIndex, words, p, count);
  }
  return 0;
}

function korvan_read_reply(words) {
  var start = 0;
  while (start < words.length - 2) {
    var type = words[start];
    var n = words[start + 1];
    var head = 4;
    if (type & 0x8000) {
      n += words[start + 2] * 65536;
      head = 5;
    }
    type &= 0xff;
    var id = words[start + head - 2];
    var viewIndex = words[start + head - 1];
    var p = start + head;
    var w = WIDGET[id];
    var used = 0;
    try {
      used = w ? korvan_read_record(w, type, viewIndex, words, p, n - 1) : 0;
    } catch (failure) {
      console.log('Widget ' + id + ': ' + failure);
      used = n - 1;
    }
    var bad = false;
    if (words[p + used] !== KORVAN_END_MARK) {
      console.warn('Widget ' + id + ' of type ' + type + '\nReported difference was ' + n +
                   ' but actual difference was ' + used);
      bad = true;
    }
    var last = start + head - 1 + n;
    if (words[last] !== KORVAN_END_MARK) {
      console.error('Widget ' + id + ' of type ' + type + ' reported the wrong size of ' + n +
                    '\nExpected checksum is 9999 but saw ' + words[last]);
      bad = true;
    }
    if (bad) console.debug(w, words.subarray(start));
    start = last + 1;
  }
}

function step() {
  if (korvan_frameset.korvanReloading) return;
  if (typeof GUI_INDEX === 'undefined') {
    // objects.js refused the session this page was loaded with.
    korvan_reload('Your session has expired');
    return;
  }
  if (korvan.reply === null && !korvan.waiting) loadXMLDoc();
  if (korvan.reply !== null) {
    var words = korvan.reply;
    korvan.reply = null;
    // One request is always in flight while the page draws.
    if (!korvan.waiting) loadXMLDoc();
    korvan_read_reply(words);
    korvan.replies++;
  }
  window.requestAnimationFrame(step);
}

// ---------------------------------------------------------------------------
// Displays

var RGBLUT_R = new Uint8Array(1024), RGBLUT_G = new Uint8Array(1024), RGBLUT_B = new Uint8Array(1024);
var RED_R = new Uint8Array(1024), RED_G = new Uint8Array(1024), RED_B = new Uint8Array(1024);
var FADELUT = new Uint16Array(1024);

function initializeLuts() {
  var fade = function (c) { return Math.min(206, Math.floor(7 * c / 8)); };
  for (var c = 0; c < 256; c++) {
    FADELUT[c] = fade(c);
    RGBLUT_R[c] = 240;
    RGBLUT_G[c] = Math.floor(Math.max(0, 240 - c / 5));
    RGBLUT_B[c] = Math.max(0, 240 - c);
    RED_R[c] = Math.ceil(Math.min(255, 240 + c / 16));
    RED_G[c] = Math.floor(Math.max(0, 240 - c / 2));
    RED_B[c] = Math.floor(Math.max(0, 240 - 3 * c / 4));
  }
  for (var d = 1; d <= 3; d++) {
    var grey = Math.max(0, 240 - 85 * d);
    var redLine = Math.ceil(Math.min(255, 240 + 85 * d / 12));
    for (var k = 0; k < 256; k++) {
      var i = 256 * d + k;
      FADELUT[i] = fade(Math.max(k, 85 * d));
      RGBLUT_R[i] = Math.min(RGBLUT_R[k], grey);
      RGBLUT_G[i] = Math.min(RGBLUT_G[k], grey);
      RGBLUT_B[i] = Math.min(RGBLUT_B[k], grey);
      RED_R[i] = Math.min(RED_R[k], redLine);
      RED_G[i] = Math.min(RED_G[k], grey);
      RED_B[i] = Math.min(RED_B[k], grey);
    }
  }
}

function UpdateDrawingArea(w, viewIndex, width, height) {
  var view = w.view && w.view[viewIndex];
  if (!view) return null;
  var canvas = view.element;
  if (view.is_new || canvas.width !== width || canvas.height !== height || !view.image ||
      view.image.width !== width || view.image.height !== height) {
    canvas.width = width;
    canvas.height = height;
    view.ctx = canvas.getContext('2d');
    view.image = view.ctx.createImageData(width, height);
    view.pixels = new Uint32Array(view.image.data.buffer);
    view.is_new = false;
    view.forced = true;
    view.resized = true;
  }
  return view;
}

function korvan_fill(view, r, g, b) {
  var data = view.image.data;
  for (var i = 0; i < data.length; i += 4) {
    data[i] = r; data[i + 1] = g; data[i + 2] = b; data[i + 3] = 255;
  }
}

function korvan_set(view, x, y, r, g, b) {
  if (x < 0 || y < 0 || x >= view.image.width || y >= view.image.height) return;
  var i = 4 * (y * view.image.width + x);
  var data = view.image.data;
  data[i] = r; data[i + 1] = g; data[i + 2] = b; data[i + 3] = 255;
}

function korvan_grid_row(view, y, alpha) {
  if (y < 0 || y >= view.image.height) return;
  var data = view.image.data;
  for (var x = 0, i = 4 * y * view.image.width + 3; x < view.image.width; x++, i += 4) data[i] = alpha;
}

function korvan_put(view) {
  view.ctx.putImageData(view.image, 0, 0);
}

// A display that is not shown (no size, or not active), or a record that
// brings no picture (the server had none to give), only uses its head.
function korvan_display_head(w, viewIndex, words, p, count) {
  var width = words[p], height = words[p + 1], enabled = words[p + 2], active = words[p + 3];
  if (!(width > 0 && height > 0 && active)) return null;
  if (enabled && count <= 4) return null;
  var view = UpdateDrawingArea(w, viewIndex, width, height);
  if (!view) return null;
  if (!enabled) {
    korvan_fill(view, 64, 64, 64);
    korvan_put(view);
    return null;
  }
  return view;
}

function korvan_offset_x(canvas, event) {
  var x = event.offsetX;
  if (!x) x = event.layerX;
  return x;
}

function korvan_touch_x(canvas, touch) {
  var x = touch.pageX;
  for (var node = canvas; node; node = node.offsetParent) x -= node.offsetLeft;
  return x;
}

function korvan_attach_drag(w, canvas, drags) {
  var first = function () { return w.view[0]; };
  var move = function (x) {
    var view = first();
    if (!drags || !view) return;
    view.drag = (view.drag_dirty ? view.drag : 0) + (x - view.drag_x);
    view.drag_dirty = true;
    view.drag_x = x;
  };
  canvas.onmousedown = function (event) {
    SCROLLING.block = true;
    if (first()) first().drag_x = korvan_offset_x(canvas, event);
    return false;
  };
  canvas.onmousemove = function (event) {
    if (SCROLLING.block && !SCROLLING.touch_block) move(korvan_offset_x(canvas, event));
    return false;
  };
  canvas.onmouseup = function () {
    SCROLLING.block = false;
    return false;
  };
  canvas.ontouchstart = function (event) {
    SCROLLING.block = true;
    SCROLLING.touch_block = true;
    if (first() && event.targetTouches.length) first().drag_x = korvan_touch_x(canvas, event.targetTouches[0]);
  };
  canvas.ontouchend = function () {
    SCROLLING.block = false;
    SCROLLING.touch_block = false;
  };
  canvas.ontouchmove = function (event) {
    event.preventDefault();
    if (event.targetTouches.length) move(korvan_touch_x(canvas, event.targetTouches[0]));
  };
}

function korvan_make_buffers(view, width, height, columns, red) {
  if (!view.resized && view.normal) return;
  view.resized = false;
  view.normal = new Uint16Array(width * height);
  view.red = red ? new Uint16Array(width * height) : null;
  view.columns = [];
  for (var k = 0; k < columns; k++) view.columns.push(new Int32Array(width));
}

function DrawWave(w, viewIndex, words, p, count) {
  var view = korvan_display_head(w, viewIndex, words, p, count);
  if (!view) return 4;
  var width = view.image.width, height = view.image.height;
  var ghosting = words[p + 4];
  var first = Math.min(words[p + 6], width);
  var last = Math.min(width, first + Math.floor((count - 8) / 8));
  w.display_seconds = words[p + 7];
  korvan_attach_drag(w, view.element, true);
  korvan_make_buffers(view, width, height, 8, true);
  var levels = [1, 2, 3, 2, 1];
  var at = p + 8;
  for (var x = first; x < last; x++, at += 8) {
    for (var k = 0; k < 8; k++) view.columns[k][x] = words[at + k];
    var upper = words[at + 6], lower = words[at + 7];
    for (var band = 0; band < 5; band++) {
      var top = Math.max(0, words[at + band]), bottom = Math.min(height, words[at + band + 1]);
      var mark = 256 * levels[band];
      for (var y = top; y < bottom; y++) {
        var i = y * width + x;
        if (y < upper || y >= lower) view.red[i] |= mark; else view.normal[i] |= mark;
      }
    }
  }
  var data = view.image.data;
  for (var j = 0, o = 0; j < width * height; j++, o += 4) {
    var n = view.normal[j], r = view.red[j];
    data[o] = Math.min(RGBLUT_R[n], RED_R[r]);
    data[o + 1] = Math.min(RGBLUT_G[n], RED_G[r]);
    data[o + 2] = Math.min(RGBLUT_B[n], RED_B[r]);
    data[o + 3] = 255;
    view.normal[j] = ghosting ? FADELUT[n] : 0;
    view.red[j] = ghosting ? FADELUT[r] : 0;
  }
  korvan_grid_row(view, Math.floor((height - 1) / 7), 192);
  korvan_grid_row(view, Math.floor(6 * (height - 1) / 7), 192);
  korvan_grid_row(view, Math.floor((height - 1) / 2), 128);
  korvan_put(view);
  return 8 + 8 * (last - first);
}

function DrawMpx(w, viewIndex, words, p, count) {
  var view = korvan_display_head(w, viewIndex, words, p, count);
  if (!view) return 4;
  var width = view.image.width, height = view.image.height;
  korvan_make_buffers(view, width, height, 6, false);
  var columns = Math.min(width, Math.floor((count - 4) / 6));
  var at = p + 4;
  for (var x = 0; x < columns; x++, at += 6) {
    for (var k = 0; k < 6; k++) view.columns[k][x] = words[at + k];
    for (var band = 0; band < 6; band++) {
      var top = Math.max(0, words[at + band]);
      var end = band < 5 ? words[at + band + 1] : height;
      var mark = 256 * Math.min(band + 1, 5 - band) + 85 * Math.min(band + 1, 3);
      for (var y = top; y <= Math.min(end - 2, height - 1); y++) view.normal[y * width + x] |= mark;
    }
  }
  var data = view.image.data;
  for (var j = 0, o = 0; j < width * height; j++, o += 4) {
    var n = view.normal[j];
    data[o] = RGBLUT_R[n];
    data[o + 1] = RGBLUT_G[n];
    data[o + 2] = RGBLUT_B[n];
    data[o + 3] = 255;
    view.normal[j] = FADELUT[n];
  }
  for (var g = 1; g <= 8; g++) korvan_grid_row(view, Math.round(height * g / 9), 128);
  korvan_put(view);
  return 4 + 6 * columns;
}

function DrawMpxReceiver(w, viewIndex, words, p, count) {
  var view = korvan_display_head(w, viewIndex, words, p, count);
  if (!view) return 4;
  var width = view.image.width, height = view.image.height;
  korvan_attach_drag(w, view.element, false);
  korvan_fill(view, 31, 31, 31);
  var bar = Math.floor(2 * height / 3);
  var clampRow = function (y) { return Math.max(-1, Math.min(height - 1, y)); };
  var columns = Math.min(width, Math.floor((count - 4) / 4));
  var at = p + 4;
  for (var x = 0; x < columns; x++, at += 4) {
    var reset = words[at], normal = words[at + 1], recovered = words[at + 2], misc = words[at + 3];
    var y;
    if (misc & 0x8000) for (y = 0; y < height; y++) korvan_set(view, x, y, 127, 0, 0);
    for (y = bar - 32; y >= 0; y -= 32) korvan_set(view, x, y, 63, 63, 63);
    for (y = bar + 32; y < height; y += 32) korvan_set(view, x, y, 63, 63, 63);
    korvan_set(view, x, bar, 127, 127, 127);
    for (var i = 0; i < (misc & 0x7fff) && 4 * i + 2 < height; i++) {
      korvan_set(view, x, 4 * i + 2, 0, 127, 255);
      korvan_set(view, x, 4 * i + 3, 0, 127, 255);
    }
    if (normal !== KORVAN_ABSENT) {
      y = clampRow(bar - normal);
      korvan_set(view, x, y, 0, 255, 0);
      korvan_set(view, x, y + 1, 0, 255, 0);
    }
    if (recovered !== KORVAN_ABSENT) {
      y = clampRow(bar - recovered);
      korvan_set(view, x, y, 255, 255, 0);
      korvan_set(view, x, y + 1, 255, 255, 0);
    }
    if (reset !== KORVAN_ABSENT) {
      y = clampRow(bar - reset - 4);
      korvan_set(view, x, y, 255, 255, 255);
      korvan_set(view, x, y + 1, 255, 255, 255);
      y = clampRow(bar - reset + 5);
      korvan_set(view, x, y, 255, 255, 255);
      korvan_set(view, x, y - 1, 255, 255, 255);
    }
  }
  korvan_put(view);
  return 4 + 4 * columns;
}

// ---------------------------------------------------------------------------
// Start-up

$(document).ready(function () {
  Korvan.event('send', function (event, data) { on_receive(event, data); });
  korvan_watch_changes();
  if (typeof SETTINGS_READ_ONLY !== 'undefined' && SETTINGS_READ_ONLY === true) korvan_become_read_only();
  initializeLuts();
  // While a display is dragged the page holds its scroll position.
  window.onscroll = function () {
    if (SCROLLING.block) {
      window.scrollTo(SCROLLING.x, SCROLLING.y);
    } else {
      SCROLLING.x = window.pageXOffset;
      SCROLLING.y = window.pageYOffset;
    }
  };
  window.requestAnimationFrame(step);
});
