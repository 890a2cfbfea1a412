// Loaded as a plain script whose global object carries "exports"; also exposed as a global.
var contentType = require("content-type");
globalThis.contentType = contentType;
var host = globalThis.exports;
if (typeof host === "object" && host) {
  host.parse = contentType.parse;
  host.format = contentType.format;
}
