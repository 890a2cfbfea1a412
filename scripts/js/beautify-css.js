var target = typeof window === "object" && window ? window : globalThis;
target.css_beautify = require("js-beautify/js/lib/beautify-css.js").css_beautify;
