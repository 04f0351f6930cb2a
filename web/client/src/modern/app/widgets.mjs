// The widgets: the frame with its header, the dispatch by widget type, and
// the on-off, status, button, slider, text, enumeration and message-list
// widgets, and the toasts.
import Popper from "popper.js";

import { groupOptions, lengthRefusal, numberRefusal, portRefusal, splitMessage } from "../widget_rules.mjs";

let elementCounter = 0;
let measureCanvas = null;

// Port fields take a whole number from 1 to 65535.
const PORT_FIELDS = [525, 4647];
// Buttons that act on what a field holds (button id -> field id): what is
// typed there makes the button usable, and a press sends it first.
const DRAFT_BUTTONS = { 11285: 11284, 11287: 11286 };

function messageDate(d) {
    const two = (n) => String(n).padStart(2, "0");
    return d.getFullYear() + "/" + two(d.getMonth() + 1) + "/" + two(d.getDate()) + " " + two(d.getHours()) + ":" +
        two(d.getMinutes()) + ":" + two(d.getSeconds());
}

export function registerWidgets(Vue, objects, T) {
    // What each text field holds that has not gone out yet, by parameter id
    // (one level down, so that an id added later is observed too).
    const typed = Vue.observable({ drafts: {} });
    // Whether a mouse button is held, and what waits for its release: a click
    // that takes the focus from a field may be one that leaves the page, which
    // shows only once the click is over.
    let pointerHeld = false;
    let afterRelease = [];
    document.addEventListener("mousedown", () => {
        pointerHeld = true;
    }, true);
    document.addEventListener("mouseup", () => {
        pointerHeld = false;
        const waiting = afterRelease;
        afterRelease = [];
        // After the click itself, and the page change it makes.
        if (waiting.length) setTimeout(() => waiting.forEach((fn) => fn()), 0);
    }, true);
    const isDisplay = (t) => t === T.WAVE || t === T.MPX || t === T.QUENDRIXRECEIVER;
    const isBool = (t) => t === T.BOOL_CHECK || t === T.BOOL_SWITCH;
    const optionIcon = (options) => {
        let icon = null;
        for (const o of options || []) if ("renderAsIcon" in o) icon = o.renderAsIcon;
        return icon;
    };
    const widgetMixin = {
        computed: {
            widget() {
                return objects.getWidget(this.widgetId);
            },
        },
    };

    // The frame around a widget: classes from the context and the entry, and
    // the header with the label (and a slider's value field).
    Vue.component("template-widget", {
        props: ["entry", "context", "advanced", "options", "checkEntry", "contentsShown"],
        computed: {
            ctx() {
                return this.context || {};
            },
            type() {
                return this.entry.type;
            },
            isStatus() {
                return this.type === T.BOOL_STATUS;
            },
            noHeader() {
                const t = this.type;
                return (isBool(t) && optionIcon(this.options)) || isDisplay(t) || t === T.BUTTON ||
                       t === T.KORVANKOEKERROR || t === "togglePageButton";
            },
            drawHeader() {
                return !this.ctx.small && !this.ctx.vertical && !this.noHeader;
            },
            emptyLabel() {
                return this.type === "unknown" || (this.ctx.compact && !this.ctx.firstCompact);
            },
            classes() {
                const e = this.entry;
                const enabledEntry = this.checkEntry || e;
                const hidden = (e.type !== "unknown" && !e.active) || this.contentsShown === false;
                return {
                    vertical: this.ctx.vertical,
                    "small-widget": this.ctx.small,
                    "hide-inactive": hidden && !this.ctx.firstCompact,
                    "canvas-widget": isDisplay(this.type),
                    "wide-widget": isDisplay(this.type) || this.type === T.SLIDER || this.type === T.ENUM,
                    "element-disabled": !this.isStatus && !enabledEntry.enabled && e.type !== "unknown",
                    "status-widget": this.isStatus,
                    "status-true": this.isStatus && !!e.value,
                    "status-false": this.isStatus && !e.value,
                    "status-enabled": this.isStatus && !!e.enabled,
                    "status-disabled": this.isStatus && !e.enabled,
                    "element-advanced": this.advanced,
                };
            },
        },
        watch: {
            "entry.active"() {
                this.$emit("change-shown");
            },
        },
        template: `
<div class="param-widget" v-bind:id="'widget' + entry.id" v-bind:class="classes">
  <div v-if="drawHeader" class="widget-header">
    <widget-label v-bind:entry="entry" v-bind:empty="emptyLabel"></widget-label>
    <span v-if="type === $qivWidgetTypes.SLIDER" class="widget-value">
      <widget-textfield v-bind:widget-id="entry.id" v-bind:in-header="true"></widget-textfield></span>
  </div>
  <slot></slot>
</div>`,
    });

    Vue.component("widget-label", {
        props: ["entry", "empty"],
        template: `<label v-bind:for="entry.elementId">{{ empty ? "" : $extractMu(entry.text && entry.text.label ? entry.text.label[0] : "") }}</label>`,
    });

    Vue.component("structure-widget", {
        props: ["node", "context"],
        computed: {
            entry() {
                return objects.getWidget(this.node.widget);
            },
        },
        template: `
<span v-if="node.widget === -1"></span>
<template-widget v-else v-bind:entry="entry" v-bind:context="context" v-bind:advanced="node.advanced"
                 v-bind:options="node.widgetOptions">
  <widget-base v-bind:widget-id="node.widget" v-bind:options="node.widgetOptions" v-bind:context="context"></widget-base>
</template-widget>`,
    });

    Vue.component("widget-base", {
        props: ["widgetId", "options", "context"],
        mixins: [widgetMixin],
        computed: {
            kind() {
                const t = this.widget.type;
                if (this.widgetId === -1) return "empty";
                if (isBool(t)) return "widget-boolbutton";
                if (t === T.BOOL_STATUS) return "widget-boolstatus";
                if (isDisplay(t)) return "widget-wave";
                if (t === T.SLIDER) return "widget-slider";
                if (t === T.STRING || t === T.DEC) return "widget-textfield";
                if (t === T.ENUM) return "widget-enum";
                if (t === T.BUTTON) return "widget-button";
                if (t === T.KORVANKOEKERROR) return "widget-errorlog";
                return "unknown";
            },
            ctx() {
                return this.context || {};
            },
        },
        mounted() {
            this.$root.$emit("mount-widget", this.widget);
        },
        beforeDestroy() {
            this.$root.$emit("destroy-widget", this.widget);
        },
        template: `
<div class="widget-base" v-bind:class="{ 'hide-inactive': widget.type !== 'unknown' && !widget.active,
      'element-disabled': widget.type !== 'unknown' && !widget.enabled && kind !== 'widget-boolstatus', vertical: ctx.vertical }">
  <span v-if="kind === 'empty'"></span>
  <span v-else-if="kind === 'unknown'" class="unknown-component">UNKNOWN COMPONENT {{ widgetId }}</span>
  <component v-else v-bind:is="kind" v-bind:widget-id="widgetId" v-bind:options="options" v-bind:context="ctx"></component>
</div>`,
    });

    Vue.component("widget-boolbutton", {
        props: ["widgetId", "options", "context"],
        mixins: [widgetMixin],
        data() {
            return { elementId: "id" + ++elementCounter, lastSent: null };
        },
        computed: {
            icon() {
                return optionIcon(this.options);
            },
        },
        mounted() {
            this.lastSent = !!this.widget.value;
        },
        methods: {
            iconClick() {
                this.lastSent = !this.lastSent;
                this.$setBoolean(this.lastSent ? 1 : 0);
            },
            changed(e) {
                this.$setBoolean(e.target.checked ? 1 : 0);
            },
        },
        template: `
<button v-if="icon" type="button" class="bool-icon" v-bind:class="[icon, { disabled: !widget.value }]"
        v-bind:name="'widget' + widgetId" v-bind:title="widget.text.label[0]" v-on:click="iconClick"></button>
<span v-else class="bool-widget" style="position:relative; display:inline-block">
  <input type="checkbox" class="boolbutton" v-bind:id="elementId" v-bind:name="'widget' + widgetId"
         v-bind:checked="!!widget.value" v-bind:disabled="!widget.editable" v-on:change="changed">
  <span class="switch"></span>
  <label v-if="context && context.small" class="sr-only" v-bind:for="elementId">{{ widget.text.label[0] }}</label>
</span>`,
    });

    Vue.component("widget-boolstatus", {
        props: ["widgetId", "options", "context"],
        mixins: [widgetMixin],
        template: `
<i v-bind:class="[widget.value ? 'fas fa-check-circle' : 'fas fa-times-circle',
                  widget.enabled ? 'status-active' : 'status-inactive']"></i>`,
    });

    Vue.component("widget-button", {
        props: ["widgetId", "options", "context"],
        mixins: [widgetMixin],
        computed: {
            icon() {
                return optionIcon(this.options);
            },
            // A button that acts on a field's text is usable as soon as
            // something is typed there: the server enables it only once the
            // text has reached it.
            draftField() {
                return DRAFT_BUTTONS[this.widgetId];
            },
            usable() {
                return !!this.widget.enabled || (this.draftField !== undefined && !!typed.drafts[this.draftField]);
            },
        },
        methods: {
            // The field keeps the focus, so its text goes out with the press,
            // and the press waits in the objects module until the server has it.
            down(e) {
                if (this.draftField !== undefined && typed.drafts[this.draftField] !== undefined) e.preventDefault();
            },
            click() {
                if (this.draftField !== undefined) this.$root.$emit("confirm-draft", this.draftField);
                this.$clickButton();
            },
        },
        template: `
<button type="button" class="element-button" v-bind:class="{ 'element-small-button': context && context.small }"
        v-bind:name="'widget' + widgetId" v-bind:disabled="!usable" v-on:mousedown="down" v-on:click="click">
  <i v-if="icon" v-bind:class="icon"></i><span v-else>{{ $extractMu(widget.text.label[0]) }}</span></button>`,
    });

    // A text box grows to the widest value it has shown, measured in its own
    // font: a count of characters leaves capitals and units cut off.
    const fitsItsValue = {
        data() {
            return { fittedWidth: 0 };
        },
        watch: {
            shownValue() {
                this.$nextTick(this.fitToValue);
            },
        },
        mounted() {
            this.fitToValue();
            if (document.fonts) document.fonts.ready.then(() => this.fitToValue());
        },
        methods: {
            fitToValue() {
                const root = this.$el;
                const box = root && root.tagName !== "INPUT" && root.querySelector ? root.querySelector("input") : root;
                if (!box || box.tagName !== "INPUT") return;
                const style = window.getComputedStyle(box);
                measureCanvas = measureCanvas || document.createElement("canvas");
                const context = measureCanvas.getContext("2d");
                context.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
                const sides = ["paddingLeft", "paddingRight", "borderLeftWidth", "borderRightWidth"]
                    .reduce((sum, side) => sum + (parseFloat(style[side]) || 0), 0);
                const need = Math.ceil(context.measureText(String(this.shownValue)).width + sides) + 2;
                if (need > this.fittedWidth) this.fittedWidth = need;
            },
        },
    };

    // A text field: what the user types stays in the field, whatever the
    // replies say meanwhile, and goes out once, whole, when the user confirms
    // it (Enter, or moving to another control of the page), however long the
    // user pauses while typing; Escape drops it and shows the server's value
    // again. A number that its field cannot take is refused with the reason
    // instead, beside the field and in the message list.
    Vue.component("widget-textfield", {
        props: ["widgetId", "options", "context", "inHeader"],
        mixins: [widgetMixin, fitsItsValue],
        data() {
            return { focused: false, draft: "", elementId: "id" + ++elementCounter, pendingText: null,
                     refusal: "", revealed: false };
        },
        computed: {
            isPort() {
                return this.widget.type === T.DEC && PORT_FIELDS.includes(Number(this.widgetId));
            },
            isSlider() {
                return this.widget.type === T.SLIDER;
            },
            // A typed passphrase or key: hidden while typed, never shown back.
            isSecret() {
                return this.widget.type === T.STRING && this.widget.entry_set !== undefined;
            },
            shownValue() {
                if (this.isSlider) return this.widget.text.value[0];
                if (this.widget.type !== T.STRING && this.widget.type !== T.DEC) {
                    console.error("Unknown widget type for text field: " + this.widget.type);
                }
                return this.widget.value == null ? "" : String(this.widget.value);
            },
            editable() {
                return this.isSlider ? this.widget.editable !== false : !!this.widget.editable;
            },
            width() {
                let chars;
                if (this.inHeader) chars = this.focused ? 8 : Math.max(1, String(this.shownValue).length);
                else chars = (this.widget.max_len > 0 ? Math.min(64, this.widget.max_len) : 10) + 1;
                return this.fittedWidth > 0 ? `max(${chars}ch, ${this.fittedWidth}px)` : chars + "ch";
            },
        },
        watch: {
            pendingText(text) {
                if (text === null) Vue.delete(typed.drafts, this.widgetId);
                else Vue.set(typed.drafts, this.widgetId, text);
            },
        },
        created() {
            this.onConfirmDraft = (id) => {
                if (id !== this.widgetId || !this.focused) return;
                this.confirm();
                const box = this.$el && this.$el.querySelector ? this.$el.querySelector("input") : null;
                if (box && document.activeElement === box) box.blur();
            };
            this.$root.$on("confirm-draft", this.onConfirmDraft);
        },
        mounted() {
            if (!this.inHeader) this.widget.elementId = this.elementId;
        },
        // A page left with a text still in the field drops it: the field
        // shows the server's value when the page comes back.
        beforeDestroy() {
            this.$root.$off("confirm-draft", this.onConfirmDraft);
            this.leaving = true;
            if (this.pendingText !== null) Vue.delete(typed.drafts, this.widgetId);
            this.pendingText = null;
        },
        methods: {
            focus(e) {
                // Back from another window or tab: the field still holds what was typed.
                if (this.focused) return;
                this.focused = true;
                this.draft = this.isSlider ? this.widget.text.value_number : this.shownValue;
                this.$nextTick(() => e.target.select());
            },
            input(e) {
                this.draft = e.target.value;
                this.pendingText = this.draft;
            },
            discard(e) {
                this.pendingText = null;
                this.refusal = "";
                e.target.blur();
            },
            // Why the field cannot take the text, or "".
            refusalOf(text) {
                // No limit cuts what was typed: a text too long for its field is refused, whole.
                const limit = this.widget.type === T.STRING || this.widget.type === T.DEC ? this.widget.max_len : 0;
                const tooLong = this.widget.type === T.DEC ? lengthRefusal(text.trim(), limit, "characters")
                                                           : lengthRefusal(text, limit);
                if (tooLong) return tooLong;
                if (this.isPort) return portRefusal(text);
                if (this.isSlider && this.widget.number_range) return numberRefusal(text, this.widget.number_range);
                return "";
            },
            confirm() {
                if (this.pendingText === null) return;
                const text = this.pendingText;
                this.pendingText = null;
                const reason = this.refusalOf(text);
                this.refusal = reason;
                if (reason) {
                    const label = this.widget.text && this.widget.text.label ? this.$extractMu(this.widget.text.label[0]) : "";
                    this.$root.$emit("local-message",
                                     messageDate(new Date()) + " " + label + " \"" + text + "\" refused\n" + reason);
                    return;
                }
                if (this.isSlider) this.$setStringSlider(text.trim());
                else if (this.widget.type === T.DEC) this.$setString(text.trim());
                else {
                    this.$setString(text);
                    if (this.isSecret) this.widget.entry_set = text !== "";
                }
            },
            // Leaving the field for another control of the page (Tab, a click
            // elsewhere in it) sends its text. Focus that the window or tab
            // lost takes the text nowhere: it waits in the field for the
            // operator's return. A click that leaves the page drops it.
            blur(e) {
                if (this.leaving) return;
                // Tab out of the last control takes the focus out of the page, and is a move all the same.
                const tabbed = this.tabbing;
                this.tabbing = false;
                if (!tabbed && (!document.hasFocus() || document.activeElement === e.target)) return;
                if (!pointerHeld) {
                    this.confirm();
                    this.focused = false;
                    return;
                }
                const path = this.$route ? this.$route.path : "";
                afterRelease.push(() => {
                    if (this.leaving) return;
                    if ((this.$route ? this.$route.path : "") === path) this.confirm();
                    else this.pendingText = null;
                    this.focused = false;
                });
            },
        },
        template: `
<span v-if="editable" class="textfield-box"><input class="textfield"
       v-bind:type="isSecret && !revealed ? 'password' : 'text'"
       v-bind:autocomplete="isSecret ? 'new-password' : undefined"
       v-bind:placeholder="isSecret && widget.entry_set ? 'set' : undefined"
       v-bind:id="inHeader ? undefined : elementId"
       v-bind:name="'widget' + widgetId"
       v-bind:value="focused ? draft : (isSecret ? '' : shownValue)" v-bind:style="{ width: width }"
       v-on:focus="focus" v-on:blur="blur" v-on:input="input" v-on:keydown.enter="$event.target.blur()"
       v-on:keydown.tab="tabbing = true" v-on:keydown.esc="discard"><button
       v-if="isSecret" type="button" class="reveal-button" v-bind:title="revealed ? 'Hide' : 'Show'"
       v-on:mousedown.prevent v-on:click="revealed = !revealed"><i
       v-bind:class="revealed ? 'fas fa-eye-slash' : 'fas fa-eye'"></i></button><small
       v-if="refusal" class="field-note text-danger" v-bind:data-field-note="widgetId">{{ refusal }}</small></span>
<span v-else-if="shownValue !== ''" class="widget-text">{{ shownValue }}</span>
<span v-else></span>`,
    });

    Vue.component("widget-enum", {
        props: ["widgetId", "options", "context"],
        mixins: [widgetMixin],
        computed: {
            grouped() {
                const g = groupOptions(this.widget.options);
                if (g.groups.length && g.loose.length) console.warn("First header is not the first element in this dropdown");
                return g;
            },
        },
        methods: {
            change(e) {
                this.$changeEnum(parseInt(e.target.value, 10));
            },
        },
        template: `
<select v-if="widget.options && widget.options.length" class="custom-select" v-bind:name="'widget' + widgetId"
        v-bind:disabled="!widget.editable" v-on:change="change">
  <option v-for="o in grouped.loose" v-bind:key="'o' + o.v" v-bind:value="o.v" v-bind:selected="o.v == widget.value">{{ o.t }}</option>
  <optgroup v-for="(g, i) in grouped.groups" v-bind:key="'g' + i" v-bind:label="g.label">
    <option v-for="o in g.options" v-bind:key="'o' + o.v" v-bind:value="o.v" v-bind:selected="o.v == widget.value">{{ o.t }}</option>
  </optgroup>
</select>
<span v-else></span>`,
    });

    // Slider: a click on the track jumps, a drag moves in whole drag steps, a
    // right click sends the default position. A drag places the handle where
    // the pointer has gone since the drag began, on the grid of drag steps: the
    // replies to what it sent, which come while the pointer moves on, never
    // move it further.
    Vue.component("widget-slider", {
        props: ["widgetId", "options", "context"],
        mixins: [widgetMixin],
        data() {
            return { dragging: false, startX: 0, startPosition: 0, sentPosition: null, frame: 0 };
        },
        computed: {
            percent() {
                return Math.max(0, Math.min(1, Number(this.widget.value) || 0)) * 100;
            },
            defaultPercent() {
                return Math.max(0, Math.min(1, Number(this.widget.preset_default_value) || 0)) * 100;
            },
            atDefault() {
                return Math.abs(this.percent - this.defaultPercent) < 1e-9;
            },
        },
        created() {
            this.onMove = (e) => this.queueMove(e);
            this.onUp = () => this.release();
            this.$root.$on("mouse-up", this.onUp);
            document.addEventListener("mousemove", this.onMove);
            document.addEventListener("touchmove", this.onMove, { passive: true });
        },
        beforeDestroy() {
            this.$root.$off("mouse-up", this.onUp);
            document.removeEventListener("mousemove", this.onMove);
            document.removeEventListener("touchmove", this.onMove);
            if (this.frame) cancelAnimationFrame(this.frame);
            this.hideTooltip();
        },
        methods: {
            // Where on the track a percentage of the range lies: on the
            // usable width, which starts half a handle in.
            along(percent) {
                return `calc(var(--handle) / 2 + ${percent / 100} * (100% - var(--handle)))`;
            },
            usable() {
                const track = this.$refs.track.getBoundingClientRect();
                const handle = this.$refs.handle.getBoundingClientRect().width;
                return { start: track.left + handle / 2, width: track.width - handle };
            },
            send(position) {
                this.sentPosition = position;
                this.$setSlider(position);
            },
            trackDown(e) {
                if (e.button === 2) {
                    if (!this.dragging) this.send(this.widget.preset_default_value);
                    return;
                }
                if (e.button !== 0 || e.target === this.$refs.handle) return;
                const u = this.usable();
                const position = u.width === 0 ? 1 : (e.clientX - u.start) / u.width;
                this.send(position);
                this.startDrag(e.clientX, position);
            },
            handleDown(e) {
                if (e.button !== undefined && e.button !== 0) return;
                const x = e.touches ? e.touches[0].clientX : e.clientX;
                this.startDrag(x, Number(this.widget.value) || 0);
            },
            startDrag(x, position) {
                this.dragging = true;
                this.startX = x;
                this.startPosition = position;
                this.sentPosition = position;
                this.showTooltip();
            },
            queueMove(e) {
                if (!this.dragging) return;
                const x = e.changedTouches ? e.changedTouches[0].clientX : e.clientX;
                if (this.frame) cancelAnimationFrame(this.frame);
                this.frame = requestAnimationFrame(() => {
                    this.frame = 0;
                    this.move(x);
                });
            },
            // The start position plus the pointer's travel over the usable
            // track, in positions; less than one drag step from the start
            // stays at the start, beyond it the nearest position of the step
            // grid, within the track. Sent only when it differs from the last.
            move(x) {
                const u = this.usable();
                const full = this.widget.number_slider_pos || 0;
                if (u.width <= 0 || full <= 0) return;
                const step = this.widget.steps_normal_drag || 1;
                const start = this.startPosition * full;
                const travel = ((x - this.startX) / u.width) * full;
                let target = start;
                if (Math.abs(travel) >= step) target = Math.round((start + travel) / step) * step;
                const position = Math.max(0, Math.min(1, target / full));
                if (position !== this.sentPosition) this.send(position);
            },
            release() {
                this.dragging = false;
                this.hideTooltip();
            },
            showTooltip() {
                this.$nextTick(() => {
                    if (this.$refs.tip && this.$refs.handle && !this.popper) {
                        this.popper = new Popper(this.$refs.handle, this.$refs.tip, {
                            placement: "bottom",
                            positionFixed: true,
                            modifiers: { arrow: { element: ".qiv-arrow" } },
                        });
                    }
                });
            },
            hideTooltip() {
                if (this.popper) {
                    this.popper.destroy();
                    this.popper = null;
                }
            },
        },
        updated() {
            if (this.popper) this.popper.scheduleUpdate();
        },
        template: `
<div class="widget-slider" v-on:contextmenu.prevent v-on:mousedown="trackDown">
  <div class="slider-track" ref="track">
    <div class="slider-fill" v-bind:style="{ width: along(percent) }"></div>
    <i v-if="!atDefault" class="fas fa-caret-up slider-default" v-bind:style="{ left: along(defaultPercent) }"></i>
    <div class="slider-handle" ref="handle" tabindex="0" role="slider" v-bind:aria-valuenow="widget.text.value_number"
         v-bind:style="{ left: along(percent) }" v-on:mousedown="handleDown" v-on:touchstart.passive="handleDown"></div>
  </div>
  <div v-show="dragging" class="qiv-tooltip" ref="tip">{{ widget.text.value[0] }}<div class="qiv-arrow"></div></div>
</div>`,
    });

    // The message list: a button that pulses while messages wait, and a pop-up
    // listing them. Messages carry outside texts (file and device names), so
    // they are shown as text, line breaks kept, never as markup.
    Vue.component("widget-errorlog", {
        props: ["widgetId", "options", "context"],
        mixins: [widgetMixin],
        data() {
            return { open: false, local: [] };
        },
        computed: {
            // Newest first: the server's lines in the order it lists them, the
            // page's own where the time they came puts them.
            messages() {
                const own = this.local.map((m) => Object.assign({ slot: m.slot, seen: m.seen }, splitMessage(m.text),
                                                                { count: 1 }));
                const server = (this.widget.errors || []).filter((e) => e && e.count > 0)
                    .map((e) => Object.assign({ slot: e.id, seen: e.seen || 0 }, splitMessage(e.text), { count: e.count }));
                return own.concat(server).sort((a, b) => b.seen - a.seen);
            },
        },
        watch: {
            messages(now) {
                if (this.open && now.length === 0) this.close();
            },
        },
        created() {
            this.onDoc = (e) => {
                if (this.open && this.$el.contains && !this.$el.contains(e.target)) this.close();
            };
            document.addEventListener("click", this.onDoc);
            // Refusals made in this page (a port field's invalid text) join
            // the server's messages; their slots are negative.
            this.localCount = 0;
            this.onLocal = (text) => {
                this.localCount += 1;
                this.local.unshift({ slot: -this.localCount, text, seen: Date.now() });
            };
            this.$root.$on("local-message", this.onLocal);
        },
        beforeDestroy() {
            document.removeEventListener("click", this.onDoc);
            this.$root.$off("local-message", this.onLocal);
            this.close();
        },
        methods: {
            toggle() {
                if (this.open) this.close();
                else {
                    this.open = true;
                    this.$nextTick(this.place);
                    window.addEventListener("resize", this.place);
                }
            },
            // Below the button, centred on it where it fits, and never nearer
            // than 30 pixels to either side of the viewport.
            place() {
                const button = this.$refs.button;
                const popup = this.$refs.popup;
                if (!this.open || !button || !popup) return;
                const margin = 30;
                const viewport = document.documentElement.clientWidth || window.innerWidth;
                popup.style.maxWidth = Math.max(0, viewport - 2 * margin) + "px";
                const b = button.getBoundingClientRect();
                const width = popup.offsetWidth;
                const left = Math.max(margin, Math.min(b.left + b.width / 2 - width / 2, viewport - margin - width));
                popup.style.position = "fixed";
                popup.style.left = left + "px";
                popup.style.top = b.bottom + 6 + "px";
                const arrow = popup.querySelector(".qiv-arrow");
                if (arrow) arrow.style.left = Math.min(Math.max(b.left + b.width / 2 - left - 5, 4), width - 14) + "px";
            },
            close() {
                this.open = false;
                window.removeEventListener("resize", this.place);
            },
            dismiss(slot) {
                if (slot < 0) this.local = this.local.filter((m) => m.slot !== slot);
                else this.$clearNotifications(slot);
            },
            clearAll() {
                for (const m of this.messages) this.dismiss(m.slot);
            },
        },
        template: `
<span class="widget-errorlog">
  <button type="button" ref="button" class="errorlog-button" v-bind:class="{ pulse: messages.length && !open }"
          v-on:click="toggle" title="Log"><i class="fas fa-exclamation-triangle"></i></button>
  <div v-if="open" ref="popup" class="errorlog-popup" v-bind:style="{ maxHeight: 'calc(100vh - 10rem)' }">
    <div class="qiv-arrow"></div>
    <div class="errorlog-title"><strong><a href="/log/" target="_blank" title="Log files">Log</a></strong>
      <a v-on:click="close">&times;</a></div>
    <div v-if="!messages.length" class="errorlog-message">No messages</div>
    <div v-for="m in messages" v-bind:key="m.slot" class="errorlog-message">
      <div class="errorlog-text">{{ m.message }}</div>
      <div class="errorlog-footer">
        <span>{{ m.date }}</span>
        <span><span v-if="m.count > 1" class="badge badge-secondary">{{ m.count }}x</span>
          <a class="ml-2" v-on:click="dismiss(m.slot)">Dismiss</a></span>
      </div>
    </div>
    <div v-if="messages.length" class="errorlog-title"><span></span><a v-on:click="clearAll">Clear all</a></div>
  </div>
</span>`,
    });

    Vue.component("qiv-toaster", {
        data() {
            return { toasts: [] };
        },
        created() {
            let counter = 0;
            this.$root.$on("toast", (message, autoDismiss) => {
                const toast = { id: ++counter, message, time: new Date().toLocaleString() };
                this.toasts.push(toast);
                if (autoDismiss) setTimeout(() => this.remove(toast), 8000);
            });
        },
        methods: {
            remove(toast) {
                this.toasts = this.toasts.filter((t) => t !== toast);
            },
        },
        template: `
<div class="qiv-toast-area" aria-live="polite">
  <div v-for="t in toasts" v-bind:key="t.id" class="toast show">
    <div class="toast-header"><strong class="mr-auto">{{ t.time }}</strong>
      <button type="button" class="ml-2 close" v-on:click="remove(t)">&times;</button></div>
    <div class="toast-body">{{ t.message }}</div>
  </div>
</div>`,
    });
}
