// The loader: remembers the page's host, then loads the widget catalogue under
// the page's instance prefix and the application, in this order, and the text
// encoding polyfill.
import { determineUrlInstancePrefix } from "./objects.mjs";

window.qivUrl = window.location.host;
const prefix = determineUrlInstancePrefix(window.location.pathname);

function addScript(src, ordered) {
    const script = document.createElement("script");
    script.src = src;
    if (ordered) script.async = false;
    document.body.appendChild(script);
}

addScript(prefix + "objects.js", true);
addScript("/js/dynamic-min.js", true);
addScript("/js/encoding.js", false);
