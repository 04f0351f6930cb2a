// The navigation bar: toggler, brand, the pages' items with their drop-downs,
// and at the right the about page's link and the information widgets.
let itemCounter = 0;

export function registerNavbar(Vue) {
    Vue.component("qiv-nav-item", {
        props: ["route"],
        data() {
            return { open: false, uid: ++itemCounter };
        },
        computed: {
            narrow() {
                return this.$root.narrow;
            },
            drawn() {
                const r = this.route;
                return (r.options.icon || r.options.text) && (r.subElements.length > 0 || r.hasContents);
            },
            showText() {
                return this.route.options.text || this.narrow;
            },
        },
        created() {
            this.onFold = (uid) => {
                if (uid !== this.uid) this.open = false;
            };
            this.onDocClick = (e) => {
                if (!this.$el || !this.$el.contains || !this.$el.contains(e.target)) this.open = false;
            };
            this.$root.$on("nav-fold", this.onFold);
            document.addEventListener("click", this.onDocClick);
        },
        beforeDestroy() {
            this.$root.$off("nav-fold", this.onFold);
            document.removeEventListener("click", this.onDocClick);
        },
        methods: {
            go(path) {
                this.open = false;
                if (this.$route.path !== path) this.$router.push(path).catch(() => {});
            },
            click() {
                if (this.route.subElements.length === 0) {
                    this.go(this.route.path);
                    return;
                }
                this.open = !this.open;
                if (this.open) this.$root.$emit("nav-fold", this.uid);
            },
        },
        template: `
<li v-if="drawn" class="qiv-nav-item nav-item">
  <a class="nav-link" v-bind:class="{ active: $route.path === route.path || $route.path.startsWith(route.path + '/') }"
     v-on:click.prevent="click" href="#">
    <i v-if="route.options.icon" v-bind:class="route.options.icon"></i>
    <span v-if="showText">{{ route.title }}</span>
  </a>
  <div v-if="open" class="qiv-dropdown">
    <a v-if="route.hasContents" class="nav-link" href="#" v-on:click.prevent="go(route.path)">
      <i v-if="route.options.icon" v-bind:class="route.options.icon"></i>
      <span v-if="showText">{{ route.title }}</span></a>
    <a v-for="sub in route.subElements" v-bind:key="sub.path" class="nav-link" href="#"
       v-on:click.prevent="go(sub.path)">
      <i v-if="sub.options.icon" v-bind:class="sub.options.icon"></i>
      <span v-if="sub.options.text || narrow">{{ sub.title }}</span></a>
  </div>
</li>`,
    });

    Vue.component("qiv-navbar", {
        props: ["routes", "notificationWidgets"],
        data() {
            return { menuOpen: false };
        },
        computed: {
            narrow() {
                return this.$root.narrow;
            },
            leftRoutes() {
                return this.routes.filter((r) => r.options.location === "left" ||
                                                 (this.narrow && r.options.location !== "none"));
            },
            rightRoutes() {
                return this.routes.filter((r) => r.options.location === "right");
            },
            keyedWidgets() {
                return this.notificationWidgets.map((w) => ({ widget: w, key: "nw" + ++itemCounter }));
            },
        },
        watch: {
            $route() {
                this.menuOpen = false;
            },
        },
        template: `
<nav class="qiv-navbar" id="qiv-navbar">
  <div class="qiv-nav-left">
    <button type="button" class="qiv-toggler" v-on:click="menuOpen = !menuOpen" aria-label="Menu">
      <i v-bind:class="menuOpen ? 'fas fa-minus' : 'fas fa-bars'"></i>
    </button>
    <router-link to="/" class="navbar-brand"><img src="/images/logo.svg" alt="Korvan"></router-link>
    <ul class="qiv-nav-list" v-bind:class="{ open: menuOpen }">
      <qiv-nav-item v-for="r in leftRoutes" v-bind:key="r.path" v-bind:route="r"></qiv-nav-item>
    </ul>
  </div>
  <div class="qiv-nav-right">
    <ul v-if="rightRoutes.length && !narrow" class="qiv-nav-list">
      <qiv-nav-item v-for="r in rightRoutes" v-bind:key="r.path" v-bind:route="r"></qiv-nav-item>
    </ul>
    <a class="nav-link" id="qiv-log" href="/log/" target="_blank">Log files</a>
    <a class="nav-link" id="qiv-about" href="/files/AboutQuendrixDecoder.html" target="_blank">About Quendrix</a>
    <div class="qiv-info-widgets">
      <structure-widget v-for="w in keyedWidgets" v-bind:key="w.key" v-bind:node="w.widget"
                        v-bind:context="{ small: true }"></structure-widget>
    </div>
  </div>
</nav>`,
    });
}
