// Pages drawn from the layout file: page, meter bar, title bars, sections,
// menus, columns, groups, toggle pages, list and control groups. Whether a
// container shows anything is computed from the catalogue entries' active
// flags, so a menu whose parameters all go inactive disappears at once, and its
// section with it.

let nodeKey = 0;
const keyOf = (node) => node.key || (node.key = ++nodeKey);

export function registerLayout(Vue, objects) {
    const entryOf = (id) => objects.getWidget(id);
    const known = (id) => entryOf(id).type !== "unknown";
    const isActive = (id) => {
        const e = entryOf(id);
        return e.type === "unknown" || !!e.active;
    };

    const plainWidget = (n) => n && typeof n === "object" && "widget" in n;
    function groupShape(node) {
        const members = node.widgets || [];
        if (node.group === "simple") return { ok: true };
        const word = node.group === "checkbox" ? "checkbox" : "headphone";
        if (members.length !== 2) {
            return { ok: false, error: `Incorrect widget count, ${word} group shall contain 2 widgets` };
        }
        if (node.group === "checkbox") {
            if (!plainWidget(members[0])) return { ok: false, error: "Checkbox has to be a simple widget!" };
            if (!plainWidget(members[1])) return { ok: false, error: "Checkboxgroup widget has to be a simple widget!" };
        } else {
            if (!plainWidget(members[0])) return { ok: false, error: "Widget has to be a simple widget!" };
            if (!plainWidget(members[1])) return { ok: false, error: "Headphone has to be a simple widget!" };
        }
        return { ok: true };
    }

    // --- what shows ---------------------------------------------------------------
    function widgetLikeShown(node) {
        if ("widget" in node) return node.widget === -1 || isActive(node.widget);
        if ("group" in node) return groupShape(node).ok && (node.widgets || []).some(widgetLikeShown);
        if ("togglePage" in node) {
            return known(node.togglePage) && isActive(node.togglePage) &&
                   (node.togglePageContents || []).some(menuLikeShown);
        }
        return false;
    }
    const columnsOf = (menu) => menu.menuColumns || [{ menuWidgets: menu.menuWidgets || [] }];
    const columnShown = (column) => (column.menuWidgets || []).some(widgetLikeShown);
    function menuLikeShown(node) {
        if ("menu" in node) return known(node.menu) && isActive(node.menu) && columnsOf(node).some(columnShown);
        if ("listGroup" in node) {
            return known(node.listGroup) && isActive(node.listGroup) &&
                   (node.listGroupWidgets || []).some((row) => (row.widgets || []).some(widgetLikeShown));
        }
        if ("controlGroup" in node) {
            return known(node.controlGroup) && isActive(node.controlGroup) &&
                   (node.controlGroupContents || []).some(menuLikeShown);
        }
        return false;
    }
    // An advanced element registers with its menu; members of an advanced
    // column or group do not register on their own.
    function visibleAdvanced(menu) {
        for (const column of columnsOf(menu)) {
            if (column.advanced) {
                if (columnShown(column)) return true;
                continue;
            }
            for (const w of column.menuWidgets || []) if (w.advanced && widgetLikeShown(w)) return true;
        }
        return false;
    }

    Vue.prototype.$layoutShown = { widgetLikeShown, menuLikeShown, columnShown };

    // --- titles -------------------------------------------------------------------
    Vue.component("structure-widget-label", {
        props: ["id", "filler"],
        computed: {
            entry() {
                return entryOf(this.id);
            },
        },
        mounted() {
            if (!this.filler && this.id !== undefined) this.$root.$emit("mount-widget", this.entry);
        },
        beforeDestroy() {
            if (!this.filler && this.id !== undefined) this.$root.$emit("destroy-widget", this.entry);
        },
        template: `<span>{{ filler ? "\u00a0" : $extractMu(entry.text.label[0]) }}</span>`,
    });

    Vue.component("structure-title-bar", {
        props: ["id", "titleObject", "customTitle", "isPageTitle"],
        computed: {
            entry() {
                return this.id !== undefined ? entryOf(this.id) : null;
            },
            label() {
                if (!this.entry) return this.customTitle || "\u00a0";
                return this.entry.text.label[0] || "";
            },
            // Titles are written in upper case: keep the micro sign lower case.
            shownLabel() {
                const t = this.$extractMu(this.label);
                const i = t.indexOf("\u00b5");
                if (i < 0) return [t, "", ""];
                return [t.slice(0, i), "\u00b5", t.slice(i + 1)];
            },
            titleWidgets() {
                const o = this.titleObject || {};
                const out = [];
                if (o.onWidget !== undefined) out.push({ widget: o.onWidget, icon: "fas fa-power-off" });
                if (o.diffWidget !== undefined) out.push({ widget: o.diffWidget, icon: "fas fa-play fa-rotate-270 important" });
                if (o.hearWidget !== undefined) out.push({ widget: o.hearWidget, icon: "fas fa-headphones" });
                return out;
            },
        },
        mounted() {
            if (this.entry) this.$root.$emit("mount-widget", this.entry);
        },
        beforeDestroy() {
            if (this.entry) this.$root.$emit("destroy-widget", this.entry);
        },
        template: `
<div class="title-bar" v-bind:class="{ 'page-title': isPageTitle, 'hide-inactive': entry && !label }">
  <h3 v-bind:class="{ 'with-widgets': titleWidgets.length }">{{ shownLabel[0] }}<span style="text-transform:none">{{ shownLabel[1] }}</span>{{ shownLabel[2] }}</h3>
  <div v-if="titleWidgets.length" class="title-widgets">
    <structure-widget v-for="t in titleWidgets" v-bind:key="t.widget"
        v-bind:node="{ widget: t.widget, widgetOptions: [{ renderAsIcon: t.icon }] }"
        v-bind:context="{ small: true }"></structure-widget>
  </div>
</div>`,
    });

    // --- page ---------------------------------------------------------------------
    Vue.component("structure-page", {
        props: ["page"],
        computed: {
            sections() {
                return (this.page.pageContents || []).filter((c) => "section" in c);
            },
        },
        created() {
            for (const s of this.sections) s.active = true;
        },
        mounted() {
            this.position = () => this.positionStickies();
            window.addEventListener("resize", this.position);
            window.addEventListener("hashchange", this.position);
            if (window.ResizeObserver || this.$resizeObserver) {
                const RO = window.ResizeObserver || this.$resizeObserver;
                this.observer = new RO(this.position);
                for (const el of this.$el.querySelectorAll(".meter-bar, .title-bar")) this.observer.observe(el);
                const nav = document.getElementById("qiv-navbar");
                if (nav) this.observer.observe(nav);
            }
            this.$nextTick(this.position);
            if (this.page.onLoadTrigger !== undefined) this.$addOnloadTrigger(this.page.onLoadTrigger);
        },
        beforeDestroy() {
            window.removeEventListener("resize", this.position);
            window.removeEventListener("hashchange", this.position);
            if (this.observer) this.observer.disconnect();
        },
        methods: {
            positionStickies() {
                const nav = document.getElementById("qiv-navbar");
                if (!nav || !this.$el || !this.$el.querySelectorAll) return;
                const left = nav.querySelector(".qiv-nav-left");
                const right = nav.querySelector(".qiv-nav-right");
                if (left && right) right.style.flexGrow = right.offsetTop > left.offsetTop ? "1" : "";
                let n = nav.offsetHeight;
                for (const d of nav.querySelectorAll(".qiv-dropdown")) {
                    if (getComputedStyle(d).position === "absolute") d.style.top = n + "px";
                }
                const meter = this.$el.querySelector(".meter-bar");
                if (meter && meter.offsetParent !== null) {
                    const row = meter.querySelector(".meter-row");
                    if (row) row.classList.toggle("left", row.scrollWidth > row.clientWidth);
                    if (getComputedStyle(meter).position === "sticky") {
                        meter.style.top = n + "px";
                        n += meter.offsetHeight;
                    }
                }
                const pageTitle = this.$el.querySelector(".title-bar.page-title");
                if (pageTitle) {
                    pageTitle.style.top = n - 1 + "px";
                    n += pageTitle.offsetHeight;
                }
                for (const t of this.$el.querySelectorAll(".title-bar:not(.page-title)")) {
                    if (!t.closest(".qiv-dialog")) t.style.top = n - 1 + "px";
                }
            },
        },
        template: `
<div class="qiv-page">
  <structure-meter-bar v-if="page.meterBar" v-bind:bar="page.meterBar"></structure-meter-bar>
  <structure-title-bar v-if="page.pageTitle" v-bind:id="page.page" v-bind:title-object="page.pageTitle"
                       v-bind:is-page-title="true"></structure-title-bar>
  <structure-section v-for="s in sections" v-bind:key="'s' + keyOf(s)" v-bind:section="s"></structure-section>
</div>`,
    });
    Vue.mixin({ methods: { keyOf } });

    Vue.component("structure-section", {
        props: ["section", "noTitle"],
        computed: {
            shown() {
                return (this.section.sectionContents || []).some(menuLikeShown);
            },
        },
        template: `
<section class="settings-block" v-bind:class="{ 'hide-inactive': !shown }">
  <structure-title-bar v-if="!noTitle && section.section !== undefined && section.section !== -1"
                       v-bind:id="section.section"></structure-title-bar>
  <div class="settings-section">
    <structure-menu-like v-for="m in section.sectionContents || []" v-bind:key="'m' + keyOf(m)"
                         v-bind:node="m"></structure-menu-like>
  </div>
</section>`,
    });

    Vue.component("structure-menu-like", {
        props: ["node", "context", "complement"],
        template: `
<structure-menu v-if="'menu' in node" v-bind:menu="node" v-bind:context="context" v-bind:complement="complement"></structure-menu>
<structure-list-group v-else-if="'listGroup' in node" v-bind:group="node"></structure-list-group>
<structure-control-group v-else-if="'controlGroup' in node" v-bind:group="node"></structure-control-group>
<span v-else></span>`,
    });

    // --- menus ------------------------------------------------------------------
    Vue.component("structure-menu", {
        props: ["menu", "context", "complement"],
        data() {
            return { unfolded: false };
        },
        computed: {
            known() {
                return known(this.menu.menu);
            },
            shown() {
                return menuLikeShown(this.menu);
            },
            hasAdvanced() {
                return visibleAdvanced(this.menu);
            },
            columns() {
                return columnsOf(this.menu);
            },
        },
        created() {
            this.menu.active = true;
        },
        methods: {
            toggle() {
                this.unfolded = !this.unfolded;
                this.$emit("scroll-to", this.menu);
            },
        },
        template: `
<div v-if="known" class="settings-menu" v-bind:class="{ 'hide-inactive': !shown, 'hide-advanced': !unfolded }">
  <h4>
    <structure-widget-label v-bind:id="menu.menu" v-bind:filler="complement"></structure-widget-label>
    <a v-if="hasAdvanced" class="unfolder" v-bind:class="{ open: unfolded }" v-on:click="toggle"
       v-bind:title="unfolded ? 'Hide advanced settings' : 'Show advanced settings'"><i class="fas fa-chevron-right"></i></a>
  </h4>
  <structure-menu-contents v-bind:menu="menu" v-bind:context="context"></structure-menu-contents>
</div>`,
    });

    Vue.component("structure-menu-contents", {
        props: ["menu", "context"],
        computed: {
            columns() {
                return columnsOf(this.menu);
            },
            shown() {
                return this.columns.some(columnShown);
            },
        },
        template: `
<div class="menu-columns" v-bind:id="'menu' + menu.menu" v-bind:class="{ 'hide-inactive': !shown }">
  <structure-column v-for="(c, i) in columns" v-bind:key="i" v-bind:column="c" v-bind:context="context"></structure-column>
</div>`,
    });

    Vue.component("structure-column", {
        props: ["column", "context"],
        computed: {
            shown() {
                return columnShown(this.column);
            },
        },
        template: `
<div class="menu-contents" v-bind:class="{ 'hide-inactive': !shown, 'element-advanced': column.advanced }">
  <structure-widget-like v-for="(w, i) in column.menuWidgets || []" v-bind:key="'w' + keyOf(w)" v-bind:node="w"
      v-bind:context="context && context.compact && i === 0 ? Object.assign({}, context, { firstCompact: true }) : context"></structure-widget-like>
</div>`,
    });

    Vue.component("structure-widget-like", {
        props: ["node", "context"],
        created() {
            this.node.active = true;
        },
        template: `
<structure-widget v-if="'widget' in node" v-bind:node="node" v-bind:context="context"></structure-widget>
<structure-group v-else-if="'group' in node" v-bind:node="node" v-bind:context="context"></structure-group>
<structure-toggle-page v-else-if="'togglePage' in node" v-bind:node="node" v-bind:context="context"></structure-toggle-page>
<span v-else></span>`,
    });

    // --- groups -----------------------------------------------------------------
    Vue.component("structure-group", {
        props: ["node", "context"],
        computed: {
            shape() {
                return groupShape(this.node);
            },
            shown() {
                return widgetLikeShown(this.node);
            },
            members() {
                return this.node.widgets || [];
            },
            small() {
                return Object.assign({}, this.context || {}, { small: true });
            },
        },
        created() {
            if (!this.shape.ok) console.error(this.shape.error);
        },
        template: `
<div v-if="node.group === 'simple'" class="element-simple-group"
     v-bind:class="{ 'hide-inactive': !shown, 'element-advanced': node.advanced }">
  <structure-widget-like v-for="m in members" v-bind:key="'g' + keyOf(m)" v-bind:node="m" v-bind:context="context"></structure-widget-like>
</div>
<span v-else-if="!shape.ok"></span>
<template-widget v-else v-bind:entry="$getWidget(members[1].widget)" v-bind:context="context"
    v-bind:advanced="node.advanced" v-bind:check-entry="node.group === 'checkbox' ? $getWidget(members[0].widget) : null">
  <div class="element-simple-group">
    <widget-base v-bind:widget-id="members[0].widget" v-bind:options="members[0].widgetOptions" v-bind:context="small"></widget-base>
    <widget-base v-bind:widget-id="members[1].widget" v-bind:options="members[1].widgetOptions" v-bind:context="small"></widget-base>
  </div>
</template-widget>`,
    });

    // --- toggle page --------------------------------------------------------------
    Vue.component("structure-toggle-page", {
        props: ["node", "context"],
        data() {
            return { open: false };
        },
        computed: {
            entry() {
                const e = entryOf(this.node.togglePage);
                if (e.type !== "unknown") e.type = "togglePageButton";
                return e;
            },
            shown() {
                return widgetLikeShown(this.node);
            },
            section() {
                return { sectionContents: this.node.togglePageContents || [] };
            },
            title() {
                return this.node.togglePageTitle || null;
            },
        },
        mounted() {
            this.$root.$emit("mount-widget", this.entry);
            this.onKey = (e) => {
                if (e.key === "Escape") this.open = false;
            };
            document.addEventListener("keydown", this.onKey);
        },
        beforeDestroy() {
            this.$root.$emit("destroy-widget", this.entry);
            document.removeEventListener("keydown", this.onKey);
        },
        methods: {
            show() {
                this.open = true;
                this.$nextTick(() => this.$refs.dialog && this.$refs.dialog.focus());
            },
            outside(e) {
                if (e.target === this.$refs.backdrop) this.open = false;
            },
        },
        template: `
<div class="param-widget" v-bind:class="{ 'hide-inactive': !shown, 'element-advanced': node.advanced }"
     v-bind:id="'widget' + node.togglePage">
  <button type="button" class="element-button toggle-page-button" v-on:click="show">
    <i class="fas fa-external-link-alt"></i> {{ $extractMu(entry.text.label[0]) }}</button>
  <div v-if="open" class="qiv-dialog-backdrop" ref="backdrop" v-on:mousedown="outside">
    <div class="qiv-dialog" role="dialog" tabindex="-1" ref="dialog">
      <div class="qiv-dialog-header">
        <structure-title-bar v-if="title" v-bind:id="title.title" v-bind:title-object="title.titleContents"></structure-title-bar>
        <structure-title-bar v-else v-bind:id="node.togglePage"></structure-title-bar>
        <button type="button" class="btn btn-link text-light" v-on:click="open = false" aria-label="Close">
          <i class="fas fa-times"></i> Close</button>
      </div>
      <div class="qiv-dialog-body">
        <structure-section v-bind:section="section" v-bind:no-title="true"></structure-section>
      </div>
    </div>
  </div>
</div>`,
    });

    // --- list and control groups ----------------------------------------------------
    Vue.component("structure-list-group", {
        props: ["group"],
        computed: {
            shown() {
                return menuLikeShown(this.group);
            },
        },
        template: `
<div v-if="$getWidget(group.listGroup).type !== 'unknown'" class="settings-menu" v-bind:class="{ 'hide-inactive': !shown }">
  <h4><structure-widget-label v-bind:id="group.listGroup"></structure-widget-label></h4>
  <div v-for="row in group.listGroupWidgets || []" v-bind:key="'r' + keyOf(row)" class="element-simple-group list-row"
       v-bind:class="{ 'hide-inactive': !(row.widgets || []).some($layoutShown.widgetLikeShown), 'element-advanced': row.advanced }">
    <structure-widget v-if="row.addWidget !== undefined" v-bind:node="{ widget: row.addWidget, widgetOptions: [{ renderAsIcon: 'fas fa-plus-circle' }] }" v-bind:context="{ small: true }"></structure-widget>
    <structure-widget v-if="row.deleteWidget !== undefined" v-bind:node="{ widget: row.deleteWidget, widgetOptions: [{ renderAsIcon: 'fas fa-minus-circle' }] }" v-bind:context="{ small: true }"></structure-widget>
    <structure-group v-bind:node="{ group: 'simple', widgets: row.widgets || [] }"></structure-group>
  </div>
</div>`,
    });

    Vue.component("structure-control-group", {
        props: ["group"],
        computed: {
            shown() {
                return menuLikeShown(this.group);
            },
            menus() {
                return this.group.controlGroupContents || [];
            },
        },
        methods: {
            scrollTo(index) {
                const el = this.$refs.strip && this.$refs.strip.children[index];
                if (el) el.scrollIntoView({ behavior: "smooth", block: "nearest", inline: "start" });
            },
        },
        template: `
<div v-if="$getWidget(group.controlGroup).type !== 'unknown'" class="settings-menu control-group" v-bind:class="{ 'hide-inactive': !shown }">
  <div v-if="menus.length >= 2" class="control-group-nav">
    <a v-for="(m, i) in menus" v-bind:key="i" href="#" class="mr-2" v-on:click.prevent="scrollTo(i)">
      <structure-widget-label v-bind:id="m.menu"></structure-widget-label></a>
  </div>
  <div class="d-flex">
    <div class="d-flex" style="overflow-x:auto" ref="strip">
      <structure-menu-like v-for="(m, i) in menus" v-bind:key="i" v-bind:node="m" v-bind:context="{ compact: true }"></structure-menu-like>
    </div>
    <structure-menu-like v-if="group.controlGroupComplement" v-bind:node="group.controlGroupComplement"
                         v-bind:complement="true"></structure-menu-like>
  </div>
</div>`,
    });

    // --- meter bar ----------------------------------------------------------------
    Vue.component("structure-meter-bar", {
        props: ["bar"],
        data() {
            return { expanded: false, hovered: null, canvasHovered: false };
        },
        computed: {
            menus() {
                return (this.bar.meterBarWidgets || []).filter((m) => {
                    m.known = known(m.menu);
                    return m.known;
                });
            },
            shown() {
                return this.menus.some((m) => menuLikeShown(m) && (!m.advanced || this.expanded));
            },
            hasAdvanced() {
                return this.menus.some((m) => m.advanced && menuLikeShown(m));
            },
        },
        template: `
<section class="meter-bar sticky" v-bind:class="{ 'hide-inactive': !shown }">
  <div class="d-flex">
    <div class="meter-row flex-grow-1">
      <component v-for="m in menus" v-bind:key="'mm' + keyOf(m)" v-bind:is="m.url ? 'router-link' : 'div'"
          v-bind:to="m.url" class="element-meter-block"
          v-bind:class="{ 'hide-inactive': !$layoutShown.menuLikeShown(m) || (m.advanced && !expanded),
                         highlight: m.url && hovered === m && !canvasHovered }"
          v-on:mouseenter.native="hovered = m" v-on:mouseleave.native="hovered = null"
          v-on:mouseenter="hovered = m" v-on:mouseleave="hovered = null">
        <h6><structure-widget-label v-bind:id="m.menu"></structure-widget-label></h6>
        <structure-widget-like v-for="w in m.menuWidgets || []" v-bind:key="'mw' + keyOf(w)" v-bind:node="w"
            v-bind:context="{ vertical: true }" v-on:canvas-hovered="canvasHovered = $event"></structure-widget-like>
      </component>
    </div>
    <a v-if="hasAdvanced" class="meter-toggle" v-on:click="expanded = !expanded">
      <i class="fas" v-bind:class="expanded ? 'fa-compress-arrows-alt' : 'fa-expand-arrows-alt'"></i></a>
  </div>
</section>`,
    });
}
