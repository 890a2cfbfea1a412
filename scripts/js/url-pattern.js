globalThis.UrlPattern = require("url-pattern");
