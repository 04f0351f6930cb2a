/*
 * Writes the head of a classic settings page: a style block whose widths follow from one column
 * width, and the script that draws and operates the widgets. writeStyle has to run first, because
 * it settles the column width and box sizes that writeScript copies into the page. In the browser,
 * the Widget functions build the HTML, pointer and field handlers pass changes on through clck,
 * and the update functions put the server's values back into the same elements. These parts share
 * the arrays v, v_invert and v_step, indexed by widget id, and the element names made from a
 * prefix and that id.
 */
#include "web/classic_skin.h"
#include "web/text_append.h"

#include <iterator>
#include <string_view>

#include <fmt/format.h>

namespace web {

namespace {

// In pixels, for a box of full height; a box built with a height of 50 percent comes out 40 high.
constexpr std::int32_t kBoxHeight = 80;
// Taken off the width of each box, not added around it: in a column unit of 132 pixels a full box
// is 130 wide.
constexpr std::int32_t kBoxMargin = 2;
// Width classes are written for 1 up to this number. A heading or line break with a larger style
// would name a class that has no rule, and so no width.
constexpr int kMostColumns = 8;

// The middle line must bring its own line end, since the parts are joined as they are.
void banner(std::string& out, std::string_view middle) {
    constexpr std::string_view kDashes = "<!-- -------------------------------------------------------- -->\n";
    constexpr std::string_view kBlank = "<!--                                                          -->\n";
    out += kDashes;
    out += kBlank;
    out += middle;
    out += kBlank;
    out += kDashes;
}

// The widget generation functions: each returns the HTML of its part. The
// texts the page passes in are escaped for HTML already.
constexpr std::string_view kWidgetFunctionsHead = R"JS(    function BoxIn(id, style, text, textalign, enabled, half_height, width_prc, height_prc)
    {
)JS";

// The text of BoxIn is split in two because its sizes are known only when a page is written;
// writeScript puts the line that sets w and h between the halves. BoxIn leaves three divs open,
// the box, external_ and content_, and BoxOut closes exactly these, so the two belong in pairs
// around a widget. The id prefixes used here, such as slider_, string_ and button_, are the names
// by which the behaviour script finds the elements again; a prefix must be changed in both places.
constexpr std::string_view kWidgetFunctionsTail = R"JS(      var hidden = (half_height || textalign == -2) ? ' style="visibility: hidden;"' : '';
      var s = '<div class="box' + (half_height ? '-half' : '') + '" width="' + w + '" style="width: ' + w + 'px; height: ' + h + 'px;">';
      s += '<div id="external_' + id + '" class="' + enabled + '">';
      s += '<div class="box-background"><img id="bg_' + id + '" src="' + img_base_url + 'web__widget_' + style + '.png" class="box-background-image"></div>';
      if (textalign == -1) s += '<div class="box-text-left"' + hidden + '>';
      else if (textalign == 2) s += '<div class="box-text-checkbox"' + hidden + ' onclick="checkbox_click(event, ' + id + ');">';
      else if (textalign == 3) s += '<div class="box-text-button"' + hidden + ' onclick="button_click(event, ' + id + ');">';
      else s += '<div class="box-text"' + hidden + '>';
      s += text + '</div>';
      s += '<div id="content_' + id + '" class="content"' + (half_height ? ' style="top: -20px;"' : '') + '>';
      return s;
    }

    function BoxOut()
    {
      return '</div></div></div>';
    }

    function Html5(id)
    {
      return '<canvas id="' + id + '" style="position: absolute; left: 5%; top: 5%; width: 90%; height: 90%;"></canvas>';
    }

    function slices(id, picture, rightCell, rightPicture, kind, click)
    {
      var events = ' class="' + kind + '" onclick="' + click + '(event, ' + id + ');"';
      var spacer = '<td width="8"><img src="' + img_empty + '" width="8" height="40"' + events + '></td>';
      return '<div id="' + id + '" class="oldstyle"><table cellpadding="0" cellspacing="0" border="0"><tr>' + spacer +
        '<td width="4"><img id="button_' + id + '_L" src="' + picture + '_L.png" width="4" height="40"' + events + '></td>' +
        '<td width="100%"><img id="button_' + id + '_M" src="' + picture + '_M.png" width="100%" height="40"' + events + '></td>' +
        '<td width="' + rightCell + '"><img id="button_' + id + '_R" src="' + picture + '_R.png" width="' + rightPicture + '" height="40"' + events + '></td>' +
        spacer + '</tr></table></div>';
    }

    function WidgetBool(id, value, style, text, show_inverted)
    {
      v[id] = value;
      v_invert[id] = show_inverted;
      return slices(id, img_base_url + 'web__widget_' + style, 31, 31, 'content-checkbox-gui', 'checkbox_click');
    }

    function WidgetClickableButton(id)
    {
      v[id] = 0;
      return slices(id, img_base_url + 'web__button', 31, 4, 'content-button-gui', 'button_click');
    }

    function WidgetOpenButton(id)
    {
      return '<img id="img_hropen_' + id + '" src="' + img_empty + '" width="100%" height="60" class="content-checkbox-gui" onclick="clck_openclose(' + id + ');">';
    }

    function WidgetSlider(id, value, stepsize, txt, title, enabled)
    {
      v[id] = value;
      v_step[id] = stepsize;
      var bar = enabled ? img_sliderbar : img_sliderbar_disabled;
      var back = enabled ? img_sliderback : img_sliderback_disabled;
      return '<div id="' + id + '" class="oldstyle"><div class="content-slider">' +
        '<div class="content-slider-gui">' +
        '<img id="sliderbar_' + id + '" src="' + bar + '" class="content-slider-gui-bar" style="width: ' + (value * 100) + '%;">' +
        '<img id="sliderback_' + id + '" src="' + back + '" class="content-slider-gui-back">' +
        '</div>' +
        '<img id="slider_' + id + '" src="' + img_empty + '" class="content-slider-capture"' +
        ' onmousedown="mouse_down_old(event, ' + id + '); return false;"' +
        ' onmousemove="slider_drag(event, ' + id + '); return false;"' +
        ' ontouchstart="block_slide = true;" ontouchend="block_slide = false;"' +
        ' ontouchmove="touch_move_old(event, ' + id + '); return false;"' +
        ' onclick="slider_click(event, ' + id + ');">' +
        '</div>' +
        '<div id="text_value_' + id + '" class="content-slider-value-text">' + txt + '</div>' +
        '<div id="text_title_' + id + '" class="content-slider-title-text">' + title + '</div>' +
        '</div>';
    }

    // A passphrase field (secret 1, or 2 while one waits) hides what is typed
    // and never shows the text it holds.
    function WidgetString(id, value, secret)
    {
      var kind = secret ? 'password" autocomplete="new-password" placeholder="' + (secret == 2 ? 'set' : '') : 'text';
      return '<div id="' + id + '" class="oldstyle"><div class="content-string"><input type="' + kind + '" id="string_' + id +
        '" class="content-string-gui" value="' + value + '" onchange="clck_string(' + id + ');"></div></div>';
    }

    function WidgetText(id, value)
    {
      return '<div id="' + id + '" class="oldstyle"><div id="string_' + id + '" class="content-text">' + value +
        '</div></div>';
    }

    function WidgetHex(id, value, digits)
    {
      return '<div id="' + id + '" class="oldstyle"><div class="content-hex"><input type="text" id="slider_' + id +
        '" class="content-hex-gui" value="' + value + '" onchange="clck_slider(' + id + ');"></div></div>';
    }

    function WidgetDec(id, value, digits)
    {
      return '<div id="' + id + '" class="oldstyle"><div class="content-dec"><input type="text" id="slider_' + id +
        '" class="content-dec-gui" value="' + value + '" onchange="clck_slider(' + id + ');"></div></div>';
    }

    function WidgetEnum(id, options)
    {
      return '<div id="' + id + '" class="oldstyle"><div class="content-enum"><select id="slider_' + id +
        '" class="content-enum-gui" onchange="clck_slider(' + id + ');">' + options + '</select></div></div>';
    }
)JS";

// Pointer handling, clicks, groups opening and closing, and the functions
// through which korvan.js shows the server's values.
constexpr std::string_view kBehaviour = R"JS(<script type="text/javascript">
    var down_left = 0;
    var down_right = 0;
    var down_left_id = 0;
    var down_right_id = 0;
    var down_right_motion = 0;
    var block_slide = 0;
    var v = [];
    var v_invert = [];
    var v_step = [];

    function element(name) { return document.getElementById(name); }

    function state_class(enabled) { return enabled == 1 ? 'enabled' : 'disabled'; }

    // A field the user is typing in keeps the user's text.
    function editing(field) { return field === document.activeElement; }

    function place_bar(id)
    {
      var bar = element('sliderbar_' + id);
      if (bar) bar.style.width = (v[id] * 100) + '%';
    }

    function update_old_slider(id, enabled, txt, relative)
    {
      var text = element('text_value_' + id);
      if (text) text.textContent = txt;
      var external = element('external_' + id);
      if (external) {
        external.className = state_class(enabled);
        var bar = element('sliderbar_' + id), back = element('sliderback_' + id);
        if (bar) bar.src = enabled != 0 ? img_sliderbar : img_sliderbar_disabled;
        if (back) back.src = enabled != 0 ? img_sliderback : img_sliderback_disabled;
      }
      v[id] = relative;
      place_bar(id);
    }

    function set_slices(id, picture)
    {
      var parts = ['_L', '_M', '_R'];
      for (var i = 0; i < parts.length; i++) {
        var slice = element('button_' + id + parts[i]);
        if (slice) slice.src = picture + parts[i] + '.png';
      }
    }

    function update_old_checkbox(id, enabled, relative)
    {
      var off = (relative == 0) != (v_invert[id] == 1);
      var external = element('external_' + id);
      if (external) external.className = state_class(enabled);
      set_slices(id, img_base_url + 'web__widget_' + (off ? 'off' : 'on') + (enabled == 0 ? '-disabled' : ''));
      v[id] = relative;
    }

    function update_old_button(id, enabled)
    {
      var external = element('external_' + id);
      if (external) external.className = state_class(enabled);
      set_slices(id, img_base_url + 'web__button' + (enabled == 0 ? '-disabled' : ''));
    }

    function update_old_enum(id, enabled, relative, reload, bruteforce_reload)
    {
      var field = element('slider_' + id);
      var force = reload && (bruteforce_reload || (field && field.value !== '' && field.value != relative));
      var content = element('content_' + id);
      if (content) content.className = 'content ' + state_class(enabled);
      if (field) {
        field.className = field.className.split(' ')[0] + ' ' + state_class(enabled);
        if (!editing(field)) field.value = relative;
      }
      v[id] = relative;
      if (force) window.location.reload();
    }

    function update_old_string(id, enabled, text)
    {
      var field = element('string_' + id);
      if (!field) return;
      if (field.tagName != 'INPUT') {
        field.textContent = text;
        return;
      }
      if (!editing(field)) field.value = text;
      field.className = 'content-string-gui ' + state_class(enabled);
    }

    function clck_openclose(id)
    {
      var open = element('hr-open-' + id), closed = element('hr-closed-' + id);
      if (!open || !closed) return;
      var was_open = open.style.visibility != 'hidden';
      open.style.visibility = was_open ? 'hidden' : 'visible';
      open.style.position = was_open ? 'absolute' : 'relative';
      closed.style.visibility = was_open ? 'visible' : 'hidden';
      closed.style.position = was_open ? 'relative' : 'absolute';
      var button = element('img_hropen_' + id);
      if (button) button.src = was_open ? img_closed : img_opened;
    }

    // False when the change was refused in the page (a read-only page).
    function clck(id, val)
    {
      return on_receive(undefined, { id: id, value: val }) !== false;
    }

    // When a change of these takes effect: the server listens on the port it
    // was started with, and judges each new connection by the white list.
    var change_notes = { 525: 'Takes effect at the next start', 4121: 'Takes effect at the next connection' };
    // The web interface stays on until the next start: switched off, it then
    // serves nothing.
    var switch_off_notes = { 524: 'Takes effect at the next start: the web interface is then off' };
    // Port fields take a whole number from 1 to 65535, nothing else.
    var port_fields = { 525: 1, 4647: 1 };

    function port_refusal(text)
    {
      var t = String(text).replace(/^\s+|\s+$/g, '');
      if (t == '') return 'Empty: a port from 1 to 65535 is needed';
      if (!/^[0-9]+$/.test(t)) return 'Not a number: a port from 1 to 65535 is needed';
      var n = Number(t);
      if (n < 1 || n > 65535) return 'Out of range: a port from 1 to 65535 is needed';
      return '';
    }

    // A line of text under a field: why its value was refused, or when it takes effect.
    function field_note(id, text, refused)
    {
      var box = element(id);
      if (!box) return;
      var note = element('note_' + id);
      if (!note) {
        note = document.createElement('div');
        note.id = 'note_' + id;
        note.className = 'content-note';
        note.style.fontSize = '11px';
        box.appendChild(note);
      }
      note.style.color = refused ? '#ff6060' : '#c0c0c0';
      note.textContent = text;
      // A box too low for the line (a switch's) grows to show it.
      var outer = note.closest('div.box, div.box-half');
      if (!outer || text == '') return;
      var below = note.getBoundingClientRect().bottom - outer.getBoundingClientRect().bottom;
      if (below > 0) outer.style.height = Math.ceil(outer.offsetHeight + below + 2) + 'px';
    }

    // After a change the field says what became of it.
    function note_change(id)
    {
      field_note(id, change_notes[id] || '', false);
    }

    // Why a text is too long for a field of `limit` bytes (UTF-8, as the
    // decoder counts them), or '' when it fits or the field has no limit.
    function length_refusal(text, limit, unit)
    {
      var bytes = korvan_utf8_bytes(text).length;
      if (!(limit > 0) || bytes <= limit) return '';
      return 'Too long: ' + bytes + ' ' + (unit || 'bytes') + ', at most ' + limit + ' fit';
    }

    // Blanks around a number are no part of it, and no limit cuts what was
    // typed: a text too long for its field is refused, whole.
    function clck_slider(id)
    {
      var text = element('slider_' + id).value.replace(/^\s+|\s+$/g, '');
      var w = WIDGET[id];
      var digits = w && (w.type == WIDGETTYPE.DEC || w.type == WIDGETTYPE.HEX);
      var reason = length_refusal(text, digits ? w.max_len : 0, 'characters');
      if (reason == '' && port_fields[id]) reason = port_refusal(text);
      if (reason != '') {
        field_note(id, reason, true);
        return;
      }
      // A refused change leaves the field, which then shows the server's value again.
      if (clck(id, escape(text))) note_change(id);
      else element('slider_' + id).blur();
    }

    function clck_string(id)
    {
      var field = element('string_' + id);
      var reason = length_refusal(field.value, WIDGET[id] ? WIDGET[id].max_len : 0);
      if (reason != '') {
        field_note(id, reason, true);
        return;
      }
      if (!clck(id, field.value)) {
        field.blur();
        return;
      }
      note_change(id);
      if (field.type == 'password') field.placeholder = field.value != '' ? 'set' : '';
    }

    function clck_slider2(id) { clck(id, escape(v[id])); }

    function slider_place(id)
    {
      place_bar(id);
      clck_slider2(id);
    }

    // After a resize every bar follows its value again; nothing is sent.
    function slider_place_all()
    {
      for (var id in v_step) place_bar(id);
    }

    function safebutton(e)
    {
      if (e.which) return e.which == 1 ? 0 : (e.which == 3 ? 2 : -1);
      if (e.button !== undefined) return e.button == 1 ? 0 : e.button;
      return 0;
    }

    function checkbox_click(evt, id)
    {
      if (safebutton(evt) != 0) return;
      v[id] = 1 - v[id];
      if (clck(id, v[id]) && switch_off_notes[id]) field_note(id, v[id] ? '' : switch_off_notes[id], false);
    }

    function button_click(evt, id)
    {
      if (safebutton(evt) != 0) return;
      clck(id, 0);
    }

    function slider_click(evt, id)
    {
      var button = safebutton(evt);
      var result = false;
      if (button == 0) {
        var was = down_left, was_id = down_left_id;
        down_left = 1;
        down_left_id = id;
        result = slider_drag(evt, id);
        down_left = was;
        down_left_id = was_id;
      } else if (button == 2) {
        var was_right = down_right;
        down_right = 1;
        result = slider_move_tick(evt, id);
        down_right = was_right;
      }
      return result;
    }

    function pointer_x(evt)
    {
      var x = evt.offsetX;
      if (!x) x = evt.layerX;
      return x;
    }

    // The bar spans the middle 90 percent of the capture area.
    function mapped_x(x, m)
    {
      x = (x - m / 2) / 0.9 + m / 2;
      return x < 0 ? 0 : (x > m ? m : x);
    }

    function slider_drag_internal(x, id)
    {
      var m = element('slider_' + id).offsetWidth;
      if (!(m > 0)) return;
      v[id] = mapped_x(x, m) / m;
      slider_place(id);
    }

    function slider_drag(evt, id)
    {
      if (!down_left || down_left_id != id) return false;
      slider_drag_internal(pointer_x(evt), id);
      return false;
    }

    function slider_move_tick_internal()
    {
      var id = down_right_id;
      var step = v_step[id] || 0;
      if (down_right_motion < 0) v[id] = Math.max(0, v[id] - step);
      if (down_right_motion > 0) v[id] = Math.min(1, v[id] + step);
      slider_place(id);
    }

    function slider_move_tick(evt, id)
    {
      if (!down_right || down_right_id != id) return false;
      var m = element('slider_' + id).offsetWidth;
      if (!(m > 0)) return false;
      var r = mapped_x(pointer_x(evt), m) / m;
      if (r < 0.4) down_right_motion = -1;
      else if (r > 0.6) down_right_motion = 1;
      down_right_id = id;
      slider_move_tick_internal();
      return false;
    }

    function mouse_down_old(evt, id)
    {
      var button = safebutton(evt);
      if (button == 0) {
        down_left = 1;
        down_left_id = id;
      } else if (button == 2) {
        down_right = 1;
        down_right_id = id;
        slider_move_tick(evt, id);
      }
    }

    function mouse_up_old()
    {
      down_left = 0;
      down_right = 0;
    }

    function touch_move_old(evt, id)
    {
      evt.preventDefault();
      var touch = evt.targetTouches[0];
      var x = touch.pageX;
      for (var node = element('slider_' + id); node; node = node.offsetParent) x -= node.offsetLeft;
      slider_drag_internal(x, id);
    }
</script>
)JS";

}  // namespace

// Besides appending text this changes the skin: it may correct columnWidth, and it sets boxHeight
// and boxMargin. The caller stores the wanted columnWidth beforehand.
void ClassicSkin::writeStyle(std::string& out) {
    // A narrow frame can lead to a width of zero or less: 60 pixels for 7 units gives (60 - 63 -
    // 7) / 7 = -1. Such a value would make the widths below useless, so the default takes its
    // place.
    if (columnWidth < 1) columnWidth = kDefaultColumnWidth;
    // Kept in the object as well as used below, so that the box class and the sizes BoxIn computes
    // come from the same numbers.
    boxHeight = kBoxHeight;
    boxMargin = kBoxMargin;
    const std::int32_t c = columnWidth;

    banner(out, "<!--        CSS definitions - override to make new skin       -->\n");
    out += "<style type=\"text/css\">\n";
    // Rules without computed values are appended as they stand, with single braces. Those that go
    // through put are format strings, in which a doubled brace yields one brace; moving a rule
    // from one form to the other means changing its braces.
    out += "    body { font-family: Arial,Helvetica,sans-serif; }\n";
    out += "    table { border: 0; table-layout: fixed; }\n";
    out += "    td { padding:0px; text-align:left; }\n";
    out += "    th { padding:0px; text-align:left; font-size: 15px; }\n";
    out += "    tr { vertical-align:top; }\n";
    out += "    td.test { background-color: #E0E0E0; }\n";
    // The script's state_class returns the same two names, so a widget changes its look when the
    // class of its external_ element is swapped. The first letter tells the states apart here:
    // white text for enabled, grey for disabled.
    for (const char* state : {"enabled", "disabled"}) {
        put(out,
            "    div.{} {{ position:relative; width:100%; height:100%; color: {}; text-overflow:ellipsis; "
            "white-space:nowrap; font-size: {:2d}px; }}\n",
            state, state[0] == 'e' ? "#FFFFFF" : "#808080", 11);
    }
    // The update functions give a field two classes, for example "content-enum-gui disabled", so
    // these colours combine with the width rule of its kind.
    out += "    select.enabled { background-color: #FFFFFF; }\n";
    out += "    select.disabled { background-color: #8090A0; }\n";
    out += "    input.enabled { background-color: #FFFFFF; }\n";
    out += "    input.disabled { background-color: #8090A0; }\n";
    out += "    div.newline { position: relative; clear: left; }\n";
    out += "    div.br-jumptonewline-emptyspace { position: relative; clear: left; height: 8px; }\n";
    out += "    div.br-jumptonewline { position: relative; clear: left; }\n";
    // Style 0 has no width and grows with its contents. It stays out of the loop, whose formula
    // would make it 4 pixels wide.
    out += "    div.column-0-cols { float: left; }\n";
    for (int n = 1; n <= kMostColumns; ++n) {
        // With c = 132 a column of style 3 is 3 x 132 + 4 = 400 pixels wide. Three full boxes of
        // 130 take 390 of them and float side by side.
        put(out, "    div.column-{}-cols {{ width: {:4d}px; float: left; }}\n", n, n * c + 4);
    }
    // These 5 pixels and the 4 extra ones of a column make 9, the amount settingsPage sets aside
    // for each width unit. A column several units wide needs it only once, so part of the reserve
    // is left over. Raising either number without the other side of the sum can make a page wider
    // than its frame.
    out += "    div.column-horizontal-separator { float: left; width: 5px; }\n";
    for (int n = 1; n <= kMostColumns; ++n) {
        // The same widths as the page columns above, so a group of style n fills a column of style
        // n.
        put(out,
            "    div.hr-container-open-{}-cols {{ position: relative; float:left; width: {:4d}px; "
            "background-image: url(/image/web__bg_container.png); }}\n",
            n, n * c + 4);
    }
    // Hidden and taken out of the flow, so the closed form leaves no gap while the group is open.
    // clck_openclose swaps visibility and position between the two containers by inline style. At
    // first that inline style is empty, which the function reads as open, in keeping with this
    // starting state.
    out += "    div.hr-container-closed { position: relative; float: left; position: absolute; visibility: hidden; }\n";
    out += "    div.hr-top { position: relative; clear: left; height: 20px; z-index: 1; }\n";
    out += "    div.hr-heading { position: absolute; width:100%; height: 19px; top: 2px; text-align: center; "
           "font-size: 11px; font-weight: 2000; color: #000000; "
           "background-image: url(/image/web__bg_containerHeader.png); }\n";
    out += "    div.hr-separatorcontainer { position: relative; clear: left; "
           "background-image: url(/image/web__bg_container.png); }\n";
    out += "    div.hr-separatortop { position: relative; clear: left; height: 0px; }\n";
    put(out,
        "    div.hr-separatorheading {{ position: relative; top: 0px; width: {}px; height: 13px; text-align: left; "
        "font-size: 11px; font-weight: 500; color: #FFFFFF; z-index: 1; }}\n",
        c);
    out += "    div.hr-empty-space-below { position: relative; width: 100%; height: 10px; float: left; }\n";
    put(out,
        "    div.filter-subcontainer {{ position: absolute; width:100%; height: 100%; z-index: 0; left: {}px; "
        "top: 5px; }}\n",
        -2);
    // The rule is put together from three pieces; the brace opened here is closed by the last of
    // them.
    out += "    div.filter-container { position: relative; float: left; ";
    out += "background-image: url(/image/web__bg_small.png); ";
    // The padding inside the width: a page that fits its frame needs no scroll bar.
    out += "padding-left: 3px; width: 100%; box-sizing: border-box; }\n";
    out += "    div.filter-content { position: relative; float: left; top: 3px; }\n";
    // The size of a full box. BoxIn writes width and height inline as well, and the inline values
    // win, which is how narrower and lower boxes come about.
    put(out, "    div.box {{ position: relative; left: 5px; top: 0px; width: {:3d}px; height: {:3d}px; float: left; }}\n",
        c - boxMargin, boxHeight);
    out += "    div.box-background { position: absolute; top: 0px; width: 100%; height: 100%; }\n";
    out += "    img.box-background-image { width: 100%; height: 100%; z-index:-10; }\n";
    // BoxIn chooses among the four text classes by its textalign argument: -1 gives the
    // left-aligned one, 2 the switch, 3 the button, and other values this one. With -2 the text is
    // written but hidden, as it is in a box of half height.
    put(out,
        "    div.box-text {{ position: absolute; left: 5%; top: {:3d}px; width: 90%; overflow:hidden; "
        "text-align: center; }}\n",
        3);
    put(out,
        "    div.box-text-left {{ position: absolute; left: 5%; top: {:3d}px; width: 90%; overflow:hidden; "
        "text-align: left; }}\n",
        0);
    // The labels of switches and buttons lie over the pictures and have a click handler of their
    // own, so they are stacked above them: a click on the words works like one on the picture.
    put(out,
        "    div.box-text-checkbox {{ position: absolute; left: 5%; top: {:3d}px; width: 78%; overflow:hidden; "
        "text-align: center; z-index:30; }}\n",
        11);
    put(out,
        "    div.box-text-button {{ position: absolute; left: 5%; top: {:3d}px; width: 90%; overflow:hidden; "
        "text-align: center; z-index:30; }}\n",
        11);
    out += "    div.content { position: absolute; top: 0px; width: 100%; height: 100%; }\n";
    out += "    div.content-checkbox { }\n";
    out += "    img.content-checkbox-gui { z-index:-20; }\n";
    out += "    img.content-button-gui { z-index:-20; }\n";
    put(out, "    div.content-slider {{ position: absolute; left: 0px; top: {:3d}px; width: 100%; height: 100%; }}\n", 3);
    // The bar covers the middle 90 percent, while the area that catches the pointer is as wide as
    // the box; mapped_x in the script converts between the two. In an area 200 wide, x = 10 gives
    // (10 - 100) / 0.9 + 100 = 0, x = 100 stays 100, and x = 190 gives 200. Points further out are
    // held to the ends. A change of the 5 or 90 percent here needs the same change there.
    out += "    div.content-slider-gui { position: absolute; left: 5%; top: 0px; width: 90%; }\n";
    put(out,
        "    img.content-slider-gui-back {{ position: absolute; top: {:3d}px; width: 100%; height: {:3d}px; "
        "z-index:2; }}\n",
        2, 28);
    // No width is given here: WidgetSlider and place_bar set it inline from the value, so 0.25
    // shows as 25 percent. The bar is stacked above the background picture, which spans the whole
    // width.
    put(out, "    img.content-slider-gui-bar {{ position: absolute; top: {:3d}px; height: {:3d}px; z-index:3; }}\n", 2,
        28);
    put(out,
        "    div.content-slider-value-text {{ position: absolute; left: 3px; top: {:3d}px; width: 93%; z-index:4; "
        "overflow:hidden; text-align: right; }}\n",
        18);
    put(out,
        "    div.content-slider-title-text {{ position: absolute; right: 2px; top: {:3d}px; width: 93%; z-index:4; "
        "overflow:hidden; text-align: left; }}\n",
        6);
    // A disabled slider's grey texts stay legible where its grey bar runs under them.
    out += "    div.disabled div.content-slider-title-text, div.disabled div.content-slider-value-text { "
           "color: #B0B0B0; text-shadow: 0 0 2px #000000, 0 0 1px #000000; }\n";
    // An empty picture on top of the bar and both texts, so that the pointer events reach the
    // slider wherever it is touched. With the left button the position sets the value. With the
    // right button a press left of 0.4 lowers it by one step and right of 0.6 raises it, held
    // between 0 and 1; a press in between keeps the direction used last.
    put(out,
        "    img.content-slider-capture {{ position: absolute; top: {:3d}px; width: 100%; height: {:3d}px; "
        "z-index:5; }}\n",
        4, 30);
    put(out,
        "    div.content-enum {{ position: absolute; left: 0px; top: {:3d}px; width: 100%; text-align: center; }}\n",
        13);
    out += " select.content-enum-gui { width: 90%; }\n";
    // A read-out wraps within its box below the label; its lines stay legible on the box's picture.
    out += "    div.content-text { position: absolute; left: 5%; top: 12px; width: 90%; white-space: normal; "
           "overflow-wrap: anywhere; font-size: 12px; line-height: 13px; text-shadow: 0 0 2px #000000; }\n";
    out += "    div.disabled div.content-text { color: #B0B0B0; }\n";
    // The three kinds of typed field differ only in name. WidgetString, WidgetHex and WidgetDec
    // use these class names, and update_old_string writes content-string-gui again with each
    // update.
    for (const char* kind : {"string", "hex", "dec"}) {
        put(out,
            "    div.content-{} {{ position: absolute; left: 0px; top: {:3d}px; width: 100%; text-align: center; }}\n",
            kind, 12);
        put(out, "  input.content-{}-gui {{ width: 90%; }}\n", kind);
    }
    out += "</style>\n\n\n\n\n";
}

// Reads the sizes without changing them, so it must follow writeStyle for the same page; otherwise
// BoxIn would get the sizes left from an earlier one. The order of the output counts too:
// variables and widget functions, then behaviour, then the external scripts.
void ClassicSkin::writeScript(std::string& out, std::int32_t widthPercent, std::int32_t widthPixels,
                              std::int32_t sessionId) const {
    banner(out, "<!--    Widget generation code - override to make new skin    -->\n");
    out += "<script type=\"text/javascript\">\n";
    put(out, "    var width_procent = {};\n    var width_pixels = {};\n", widthPercent, widthPixels);
    out += "    var img_empty = \"/image/web__s.gif\";\n";
    // Picture names are built in the browser from this base, a style and a part: style "off" gives
    // "/image/web__widget_off_L.png" for the left slice of a switch, and likewise _M and _R. The
    // disabled look puts "-disabled" ahead of the part.
    out += "    var img_base_url = \"/image/\";\n";
    out += "    var img_sliderbar = img_base_url + \"web__sliderbar.png\";\n";
    out += "    var img_sliderback = img_base_url + \"web__sliderback.png\";\n";
    out += "    var img_sliderbar_disabled = img_base_url + \"web__sliderbar-disabled.png\";\n";
    out += "    var img_sliderback_disabled = img_base_url + \"web__sliderback-disabled.png\";\n";
    out += "    var img_closed = img_base_url + \"web__widget_closed.png\";\n";
    out += "    var img_opened = img_base_url + \"web__widget_opened.png\";\n";
    out += "\n";
    out += kWidgetFunctionsHead;
    // Continues the body of BoxIn, whose opening line was written just before. With a column width
    // of 132, a box of 50 percent width and full height gets w = 130 x 50 / 100 = 65 and h = 80.
    put(out, "      var w, h;\n      w = {} * width_prc / 100;      h = {} * height_prc / 100;\n",
        columnWidth - boxMargin, boxHeight);
    out += kWidgetFunctionsTail;
    out += "</script>\n\n\n\n\n";
    // For changes made by the user, clck hands id and value to on_receive and takes only an
    // explicit false as a refusal. Typed numbers are trimmed first, then checked for length and,
    // for port fields, for range: " 8080 " is sent as 8080, while 70000 is refused with a note and
    // stays in the field. When clck itself refuses, the field loses the focus, because the update
    // functions do not overwrite a field that is being edited.
    banner(out, "<!--      Remaining JavaScript code. Controls behavior.       -->\n");
    // For values from the server, the update functions store the value in v and restyle the
    // elements. A switch shows the "off" picture when exactly one of two things holds: its value
    // is 0, or it is inverted; so value 0 on an inverted switch shows "on". A list asked to reload
    // does so only if its field shows another, non-empty value, or if the reload is forced.
    // Functions such as on_receive are looked up when a handler runs, so the scripts that follow
    // may still supply them.
    out += kBehaviour;
    out += "\n";
    // Plain script tags run in the order written, so jQuery is in place when the two scripts after
    // it start.
    out += "<script src=\"/image/jquery-1.8.3.min.js\"></script>\n";
    out += "<script src=\"/image/main.js\"></script>\n";
    out += "<script src=\"/image/korvan.js\"></script>\n";
    // The id after the question mark is what objectsScriptSessionId reads from the request. The
    // address is relative: from "/right/20,900?5" it leads to "/objects.js?5", so it suits pages
    // served one directory below the root.
    put(out, "<script src=\"../objects.js?{}\"></script>\n", sessionId);
}

}  // namespace web
