// The application: the component operations, the router under the instance
// prefix, and the root that loads the layout and builds the routes from it.
import Vue from "vue/dist/vue.esm.js";
import VueRouter from "vue-router";
import smoothscroll from "smoothscroll-polyfill";
import { sha256 } from "js-sha256";

import { createObjects, determineUrlInstancePrefix, extractMu } from "../objects.mjs";
import { registerDisplays } from "./displays.mjs";
import { registerWidgets } from "./widgets.mjs";
import { registerLayout } from "./layout.mjs";
import { registerNavbar } from "./navbar.mjs";

smoothscroll.polyfill();
Vue.use(VueRouter);
Vue.config.productionTip = false;
Vue.config.devtools = false;

const prefix = determineUrlInstancePrefix(window.location.pathname);
// The views observe the catalogue entries, so every change the replies make shows at once.
const WIDGET = Vue.observable(window.WIDGET || []);
const TYPES = window.WIDGETTYPE || {};

const objects = createObjects({
    widgets: WIDGET,
    types: TYPES,
    guiIndex: window.GUI_INDEX,
    websocketsSupported: window.WEBSOCKETS_SUPPORTED !== false,
    readOnly: window.SETTINGS_READ_ONLY === true,
    host: window.qivUrl || window.location.host,
    prefix,
    WebSocket: window.WebSocket,
    XMLHttpRequest: window.XMLHttpRequest,
    requestAnimationFrame: (fn) => window.requestAnimationFrame(fn),
    setInterval: (fn, ms) => window.setInterval(fn, ms),
    reload: () => window.location.reload(),
    devicePixelRatio: () => window.devicePixelRatio || 1,
    sha256: (bytes) => sha256(bytes),
    console,
});
window.qivConnectionStatus = Vue.observable(objects.qivConnectionStatus);
window.addEventListener("beforeunload", () => objects.close());

// The update loop runs on animation frames from the root alone: requests are
// paced by the replies, so more loops would only add passes with nothing to do,
// and loops started by every widget would pile up with each page built.
const loopMixin = {
    created() {
        window.requestAnimationFrame(() => objects.step());
    },
};

Vue.prototype.$qivWidgetTypes = TYPES;
Vue.prototype.$objects = objects;
Vue.prototype.$getWidget = (id) => objects.getWidget(id);
Vue.prototype.$extractMu = extractMu;
Object.assign(Vue.prototype, {
    $setBoolean(v) { objects.SetBoolean(this.widget, v); },
    $setSlider(position) { objects.SetSlider(this.widget, position); },
    $setStringSlider(text) { objects.SetSliderString(this.widget, text); },
    $setString(text) { objects.SetString(this.widget, text); },
    $changeEnum(v) { objects.SetEnum(this.widget, v); },
    $clickButton() { objects.SetButton(this.widget); },
    $qivWidgetSetZoom(direction, view) { objects.SetZoom(this.widget, 10 * direction, view); },
    $qivWidgetReset(kind) { objects.ResetCanvas(this.widget, kind); },
    $clearNotifications(index) { objects.ClearError(this.widget, index); },
    $qivWidgetCanvasMouseDown() {},
    $qivWidgetCanvasMouseMove() {},
    $addOnloadTrigger(id) { objects.AddTrigger(id); },
});

registerDisplays(Vue, objects, TYPES);
registerWidgets(Vue, objects, TYPES);
registerLayout(Vue, objects, TYPES);
registerNavbar(Vue);

const router = new VueRouter({
    mode: "history",
    base: prefix,
    routes: [],
    linkActiveClass: "active",
    scrollBehavior(to, from, saved) {
        return saved || { x: 0, y: 0 };
    },
});

let keyCounter = 0;

new Vue({
    el: "#dynamic-main-app",
    router,
    mixins: [loopMixin],
    data() {
        return {
            serverStatus: window.qivConnectionStatus,
            layout: null,
            titleWidget: null,
            narrow: false,
            catalogue: WIDGET,
        };
    },
    computed: {
        navigation() {
            if (!this.layout || !Array.isArray(this.layout.pages)) return [];
            const routes = [];
            for (const page of this.layout.pages) {
                const entry = this.catalogue[page.page];
                if (!entry) continue;
                const options = { location: "left", icon: null, text: true };
                for (const o of page.navigationOptions || []) {
                    if ("topBarLocation" in o) options.location = o.topBarLocation;
                    if ("renderAsIcon" in o) options.icon = o.renderAsIcon;
                    if ("renderAsText" in o) options.text = o.renderAsText;
                }
                const contents = page.pageContents || [];
                const subs = [];
                for (const sub of contents.filter((c) => "page" in c)) {
                    const subEntry = this.catalogue[sub.page];
                    if (!subEntry) continue;
                    const so = { location: "left", icon: null, text: true };
                    for (const o of sub.navigationOptions || []) {
                        if ("renderAsIcon" in o) so.icon = o.renderAsIcon;
                        if ("renderAsText" in o) so.text = o.renderAsText;
                    }
                    subs.push({ title: extractMu(subEntry.text.label[0]), path: page.url + sub.url, options: so });
                }
                routes.push({
                    title: extractMu(entry.text.label[0]),
                    path: page.url,
                    options,
                    hasContents: contents.some((c) => !("page" in c)),
                    subElements: subs,
                });
            }
            return routes;
        },
        notificationWidgets() {
            return this.layout ? this.layout.notificationWidgets || [] : [];
        },
        documentTitle() {
            const t = this.titleWidget;
            return t && t.text && t.text.label && t.text.label[0] ? extractMu(t.text.label[0]) : "";
        },
    },
    watch: {
        documentTitle: {
            immediate: true,
            handler(title) {
                document.title = title;
            },
        },
        "serverStatus.errorStatus": {
            immediate: true,
            handler(status) {
                document.body.classList.toggle("qiv-no-scroll", status >= 0);
            },
        },
        $route() {
            this.$root.$emit("page-change");
        },
    },
    created() {
        const media = window.matchMedia("(max-width: 767.98px)");
        this.narrow = media.matches;
        media.addListener((m) => {
            this.narrow = m.matches;
        });
        this.$on("mount-widget", (entry) => objects.SetActiveWidget(entry, true));
        this.$on("destroy-widget", (entry) => objects.SetActiveWidget(entry, false));
        const release = () => {
            this.$emit("mouse-up");
            if (document.exitPointerLock) document.exitPointerLock();
        };
        document.addEventListener("mouseup", release);
        document.addEventListener("touchend", release);
        this.loadLayout();
    },
    beforeDestroy() {
        if (!this.layout) return;
        if (this.titleWidget) this.$emit("destroy-widget", this.titleWidget);
        for (const page of this.layout.pages || []) {
            this.$emit("destroy-widget", objects.getWidget(page.page));
            for (const sub of (page.pageContents || []).filter((c) => "page" in c)) {
                this.$emit("destroy-widget", objects.getWidget(sub.page));
            }
        }
    },
    methods: {
        reload() {
            window.location.reload();
        },
        loadLayout() {
            const xhr = new XMLHttpRequest();
            xhr.open("GET", "/layout.json", true);
            xhr.responseType = "json";
            xhr.timeout = 12000;
            const done = () => {
                if (xhr.status === 200 && xhr.response) {
                    this.useLayout(xhr.response);
                } else {
                    console.warn("Received response code:", xhr.status);
                    window.alert("Failed to retrieve interface description. Cannot load interface.");
                }
            };
            xhr.onload = done;
            xhr.onerror = done;
            xhr.ontimeout = done;
            xhr.send();
        },
        useLayout(layout) {
            this.titleWidget = objects.getWidget(layout.top);
            this.$emit("mount-widget", this.titleWidget);
            for (const page of layout.pages || []) {
                page.key = ++keyCounter;
                this.$emit("mount-widget", objects.getWidget(page.page));
                router.addRoute({ path: page.url, component: Vue.component("structure-page"), props: { page } });
                for (const sub of (page.pageContents || []).filter((c) => "page" in c)) {
                    this.$emit("mount-widget", objects.getWidget(sub.page));
                    sub.key = ++keyCounter;
                    router.addRoute({ path: page.url + sub.url, component: Vue.component("structure-page"),
                                      props: { page: sub } });
                }
            }
            // The bare address shows the first page rather than an empty one.
            const first = (layout.pages || [])[0];
            if (first) router.addRoute({ path: "/", redirect: first.url });
            this.layout = layout;
            // The page's own path has a route only now.
            router.history.transitionTo(router.history.getCurrentLocation());
        },
    },
});
