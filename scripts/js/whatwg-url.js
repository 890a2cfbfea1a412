import * as whatwgURL from "whatwg-url";
globalThis.whatwgURL = whatwgURL;
