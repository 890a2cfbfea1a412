var target = typeof window === "object" && window ? window : globalThis;
target.html_beautify = require("js-beautify/js/lib/beautify-html.js").html_beautify;
