// The classic interface's namespace and its event bus. A page loads jQuery,
// this script, korvan.js and then its objects.js.
var Korvan = Korvan || {};

Korvan.init = function () {
  // Korvan.event(name, handler, data) binds a handler to the bus event
  // "korvan:<name>"; Korvan.event(name, value) triggers it with the value.
  // Handlers receive (event, value).
  Korvan.event = function (name, callback, params) {
    if (typeof callback === 'function') {
      $(document).bind('korvan:' + name, params, callback);
    } else {
      $(document).trigger('korvan:' + name, [callback]);
    }
  };
  // A classic page neither scrolls nor zooms by touch.
  $(document).bind('touchmove', function () { return false; });
};

$(document).ready(function () { Korvan.init(); });
