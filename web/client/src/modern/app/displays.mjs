// Live displays: the component that gives each canvas a view slot and tells
// the server its size, and the readers that draw the WAVE, MPX and receiver
// records of the update reply.
import ResizeObserverPolyfill from "resize-observer-polyfill";
import { drawReceiver } from "../receiver_image.mjs";

const RO = window.ResizeObserver || ResizeObserverPolyfill;

const BLUE = (a) => `rgba(63,191,237,${a})`;
const GREY = (a) => `rgba(120,120,120,${a})`;
const ALPHAS = [0.4, 0.7, 1];

export function timeSpanText(seconds) {
    if (!(seconds > 0)) return "n/a";
    if (seconds >= 1) return seconds.toFixed(1) + "s";
    if (seconds >= 0.001) return Math.round(seconds * 1000) + "ms";
    return Math.round(seconds * 1e6) + "\u00b5s";
}

function prepare(view, w, h) {
    if (view.is_new || !view.image || view.image.width !== w || view.image.height !== h) {
        view.canvas.width = w;
        view.canvas.height = h;
        view.forced = true;
        view.resized = true;
        view.is_new = false;
        view.image = view.ctx.createImageData(w, h);
        view.pixels = new Uint32Array(view.image.data.buffer);
    }
}

function drawWave(view, w, h, words, p) {
    const ctx = view.ctx;
    const fade = words[p];
    const scroll = words[p + 1];
    const first = words[p + 2];
    if (view.resized) {
        view.resized = false;
        ctx.imageSmoothingEnabled = false;
        ctx.fillStyle = "rgba(38,38,38,0.1)";
        ctx.fillRect(0, 0, w, h);
        view.grid = [Math.floor(h / 2), Math.floor(h / 7) - 1, Math.floor((6 * h) / 7) + 1];
        view.glow = document.createElement("canvas");
        view.glow.width = w;
        view.glow.height = h;
        view.glowCtx = view.glow.getContext("2d", { alpha: false });
        view.glowCtx.fillStyle = "rgb(38,38,38)";
        view.glowCtx.fillRect(0, 0, w, h);
    }
    const glow = view.glowCtx;
    if (fade) {
        glow.globalCompositeOperation = "source-over";
        glow.fillStyle = "rgba(38,38,38,0.1)";
        glow.fillRect(0, 0, w, h);
        ctx.globalCompositeOperation = "copy";
        ctx.drawImage(view.glow, 0, 0);
        ctx.globalCompositeOperation = "source-over";
    } else if (scroll > 0) {
        ctx.globalCompositeOperation = "copy";
        ctx.drawImage(view.canvas, -scroll, 0);
        ctx.globalCompositeOperation = "source-over";
        ctx.fillStyle = "rgb(38,38,38)";
        ctx.fillRect(w - scroll - 3, 0, scroll + 3, h);
    }
    const col = (x, k) => words[p + 4 + 8 * (x - first) + k];
    // Ranges: outer (start2..end2), middle (start3..end3), inner (start4..end4).
    const ranges = [[0, 5], [1, 4], [2, 3]];
    ranges.forEach(([s, e], i) => {
        const path = new Path2D();
        for (let x = first; x < w; x++) {
            const top = col(x, s);
            const bottom = col(x, e);
            if (bottom > top) {
                path.moveTo(x + 0.5, top);
                path.lineTo(x + 0.5, bottom);
            }
        }
        ctx.strokeStyle = BLUE(ALPHAS[i]);
        ctx.stroke(path);
        if (fade) {
            glow.globalCompositeOperation = "lighten";
            glow.strokeStyle = GREY(ALPHAS[i]);
            glow.stroke(path);
        }
    });
    // Red where a range passes the red limits.
    const redAlphas = [0.4, 0.7, 1];
    const glowRed = [0.33, 0.33, 1];
    const bands = [[0, 1, 4, 5], [1, 2, 3, 4], [2, 2, 3, 3]];
    bands.forEach(([s, sInner, eInner, e], i) => {
        const path = new Path2D();
        for (let x = first; x < w; x++) {
            const red1 = col(x, 6);
            const red2 = col(x, 7);
            const segs = i < 2 ? [[col(x, s), col(x, sInner)], [col(x, eInner), col(x, e)]] : [[col(x, s), col(x, e)]];
            for (const [a, b] of segs) {
                if (b <= a) continue;
                if (a < red1) {
                    path.moveTo(x + 0.5, a);
                    path.lineTo(x + 0.5, Math.min(b, red1));
                }
                if (b > red2) {
                    path.moveTo(x + 0.5, Math.max(a, red2));
                    path.lineTo(x + 0.5, b);
                }
            }
        }
        ctx.strokeStyle = `rgba(255,50,0,${redAlphas[i]})`;
        ctx.stroke(path);
        if (fade) {
            glow.strokeStyle = `rgba(238,108,77,${glowRed[i]})`;
            glow.stroke(path);
        }
    });
    ctx.globalCompositeOperation = "lighten";
    ctx.strokeStyle = "rgb(100,100,100)";
    const grid = new Path2D();
    for (const y of view.grid || []) {
        grid.moveTo(0, y + 0.5);
        grid.lineTo(w, y + 0.5);
    }
    ctx.stroke(grid);
    ctx.globalCompositeOperation = "source-over";
}

function drawMpx(view, w, h, words, p) {
    const ctx = view.ctx;
    if (view.resized) {
        view.resized = false;
        ctx.fillStyle = "rgb(38,38,38)";
        ctx.fillRect(0, 0, w, h);
        view.grid = [];
        for (let k = 1; k <= 8; k++) view.grid.push(Math.floor((k / 9) * h));
        view.traces = null;
    }
    if (view.traces) view.traces.forEach((t, i) => {
        ctx.strokeStyle = GREY(ALPHAS[i]);
        ctx.stroke(t);
    });
    ctx.fillStyle = "rgba(38,38,38,0.1)";
    ctx.fillRect(0, 0, w, h);
    const traces = [[0, 5], [1, 4], [2, -1]].map(([s, e], i) => {
        const path = new Path2D();
        for (let x = 0; x < w; x++) {
            const top = words[p + 6 * x + s];
            const bottom = e < 0 ? h : words[p + 6 * x + e];
            if (bottom > top) {
                path.moveTo(x + 0.5, top);
                path.lineTo(x + 0.5, bottom);
            }
        }
        ctx.strokeStyle = BLUE(ALPHAS[i]);
        ctx.stroke(path);
        return path;
    });
    view.traces = traces;
    ctx.globalCompositeOperation = "lighten";
    ctx.strokeStyle = "rgb(100,100,100)";
    const grid = new Path2D();
    for (const y of view.grid) {
        grid.moveTo(0, y + 0.5);
        grid.lineTo(w, y + 0.5);
    }
    ctx.stroke(grid);
    ctx.globalCompositeOperation = "source-over";
}

export function registerDisplays(Vue, objects, T) {
    // Reads one display record; returns the payload words it used.
    function reader(type) {
        return (entry, viewIndex, words, p, count) => {
            const w = words[p];
            const h = words[p + 1];
            entry.enabled = words[p + 2];
            entry.active = words[p + 3];
            // A record of the head alone carries no picture (the server drew none).
            if (w === 0 || h === 0 || !entry.active || count <= 4) return 4;
            const view = Array.isArray(entry.view) ? entry.view[viewIndex] : undefined;
            if (!view) {
                console.error("Widget #" + entry.id + " has an undefined view for idx=" + viewIndex);
                return count;
            }
            if (!entry.enabled) {
                if (view.canvas && view.ctx && !view.destroyed) {
                    prepare(view, w, h);
                    view.ctx.fillStyle = type === T.QUENDRIXRECEIVER ? "rgb(45,51,56)" : "rgb(64,70,71)";
                    view.ctx.fillRect(0, 0, w, h);
                    view.resized = true;
                }
                return 4;
            }
            let used;
            if (type === T.WAVE) {
                used = 8 + 8 * (w - words[p + 6]);
                entry.display_seconds = words[p + 7] / 2048;
            } else if (type === T.MPX) {
                used = 4 + 6 * w;
            } else {
                used = 4 + 4 * w;
            }
            if (!view.canvas || !view.ctx || view.destroyed) return used;
            prepare(view, w, h);
            if (type === T.WAVE) drawWave(view, w, h, words, p + 4);
            else if (type === T.MPX) drawMpx(view, w, h, words, p + 4);
            else {
                drawReceiver(view.pixels, w, h, words, p + 4, w);
                view.ctx.putImageData(view.image, 0, 0);
            }
            return used;
        };
    }
    for (const type of [T.WAVE, T.MPX, T.QUENDRIXRECEIVER]) objects.registerCanvasReader(type, reader(type));

    Vue.component("widget-wave", {
        props: ["widgetId", "options", "context"],
        data() {
            return { viewIndex: -1, hovered: false, buttonsShown: false };
        },
        computed: {
            widget() {
                return objects.getWidget(this.widgetId);
            },
            timeText() {
                return timeSpanText(this.widget.display_seconds);
            },
        },
        created() {
            const e = this.widget;
            if (!Array.isArray(e.view)) {
                Object.defineProperty(e, "view", { value: [], writable: true, enumerable: false, configurable: true });
                e.is_new = true;
            }
            let index = e.view.findIndex((v) => v.destroyed);
            if (index >= 0) console.log("Reusing view " + index + " for widget #" + e.id);
            else {
                index = e.view.length;
                e.view.push({});
                console.log("Created view " + index + " for widget #" + e.id);
            }
            e.view[index] = { is_new: true, forced: true, resized: true, viewing: false, destroyed: false,
                              browserWidth: 0, browserHeight: 0, dirty: 0, dirty_value: 0 };
            this.viewIndex = index;
            this.onPageChange = () => this.free();
            this.$root.$on("page-change", this.onPageChange);
        },
        mounted() {
            this.widget.dirty = 0;
            const wrapper = this.$refs.wrapper;
            const canvas = this.$refs.canvas;
            this.resizeObserver = new RO((entries) => {
                const view = this.slot();
                if (!view) return;
                const r = entries[0].contentRect;
                objects.resizeCanvas(view, canvas, r.width, r.height, this.widget.canvas_max_width);
            });
            this.resizeObserver.observe(wrapper);
            this.visibility = new IntersectionObserver((entries) => {
                const view = this.slot();
                if (!view) return;
                if (entries[entries.length - 1].isIntersecting) {
                    view.viewing = true;
                    view.canvas = canvas;
                    view.ctx = canvas.getContext("2d", { alpha: true });
                    objects.resizeCanvas(view, canvas, Math.ceil(wrapper.clientWidth), Math.ceil(wrapper.clientHeight),
                                         this.widget.canvas_max_width);
                } else {
                    view.viewing = false;
                    view.browserWidth = 0;
                    view.browserHeight = 0;
                }
            }, { threshold: 0 });
            this.visibility.observe(canvas);
        },
        beforeDestroy() {
            this.$root.$off("page-change", this.onPageChange);
            if (this.resizeObserver) this.resizeObserver.disconnect();
            if (this.visibility) this.visibility.disconnect();
            this.free();
        },
        methods: {
            slot() {
                return this.viewIndex >= 0 && Array.isArray(this.widget.view) ? this.widget.view[this.viewIndex] : null;
            },
            free() {
                const view = this.slot();
                if (!view || view.destroyed) return;
                view.viewing = false;
                view.browserWidth = 0;
                view.browserHeight = 0;
                view.destroyed = true;
                console.log("Destroyed view " + this.viewIndex + " for widget #" + this.widget.id);
            },
            enter() {
                this.hovered = true;
                this.buttonsShown = true;
                clearTimeout(this.fadeTimer);
                this.$root.$emit("canvas-hovered", true);
            },
            leave() {
                this.hovered = false;
                this.fadeTimer = setTimeout(() => {
                    this.buttonsShown = false;
                }, 1000);
                this.$root.$emit("canvas-hovered", false);
            },
            zoom(direction) {
                this.$qivWidgetSetZoom(direction, this.viewIndex);
            },
        },
        template: `
<div class="widget-wave" v-bind:id="'widget' + widgetId + '-canvas' + viewIndex" v-on:mouseenter="enter" v-on:mouseleave="leave">
  <div class="wave-wrapper" ref="wrapper">
    <canvas ref="canvas" width="300" height="180"></canvas>
    <div v-if="widget.zoomable" class="wave-time" v-bind:class="{ faded: !hovered }">
      <i class="fas fa-arrow-left"></i> {{ timeText }} <i class="fas fa-arrow-right"></i></div>
    <div v-if="widget.zoomable || widget.editable" class="wave-buttons" v-bind:class="{ faded: !buttonsShown }">
      <button v-if="widget.zoomable" type="button" title="Zoom in" class="zoom-in" v-on:click="zoom(-1)"><i class="fas fa-search-plus"></i></button>
      <button v-if="widget.zoomable" type="button" title="Zoom out" class="zoom-out" v-on:click="zoom(1)"><i class="fas fa-search-minus"></i></button>
      <button v-if="widget.editable" type="button" title="Revert" v-on:click="$qivWidgetReset('undo')"><i class="fas fa-undo"></i></button>
      <button v-if="widget.editable" type="button" title="Flat" v-on:click="$qivWidgetReset('flat')"><i class="fas fa-grip-lines"></i></button>
    </div>
  </div>
</div>`,
    });
}
