// The code formatter looks for its entry points on a "window" object.
var target = typeof window === "object" && window ? window : globalThis;
target.js_beautify = require("js-beautify/js/lib/beautify.js").js_beautify;
