// Bare script contexts may lack SharedArrayBuffer (or its byteLength getter) and TextEncoder/TextDecoder.
import { TextEncoder as LiteEncoder, TextDecoder as LiteDecoder } from "@exodus/bytes/encoding-lite.js";
class SharedArrayBufferStub {
  get byteLength() { return 0; }
  get growable() { return false; }
}
const native = globalThis.SharedArrayBuffer;
const has = (name) => Object.getOwnPropertyDescriptor(native.prototype, name);
const usable = typeof native === "function" && native.prototype && has("byteLength") && has("growable");
export const SharedArrayBuffer = usable ? native : SharedArrayBufferStub;
export const TextEncoder = typeof globalThis.TextEncoder === "function" ? globalThis.TextEncoder : LiteEncoder;
export const TextDecoder = typeof globalThis.TextDecoder === "function" ? globalThis.TextDecoder : LiteDecoder;
