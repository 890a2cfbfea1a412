// Bare script contexts have no atob/btoa.
const chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
function btoaFallback(input) {
  const s = String(input);
  let out = "";
  for (let i = 0; i < s.length; i += 3) {
    const a = s.charCodeAt(i), b = s.charCodeAt(i + 1), c = s.charCodeAt(i + 2);
    if (a > 255 || b > 255 || c > 255) throw new Error("btoa: character out of range");
    const n = (a << 16) | ((b || 0) << 8) | (c || 0);
    out += chars[(n >> 18) & 63] + chars[(n >> 12) & 63] +
      (i + 1 < s.length ? chars[(n >> 6) & 63] : "=") + (i + 2 < s.length ? chars[n & 63] : "=");
  }
  return out;
}
function atobFallback(input) {
  const s = String(input).replace(/[\s=]/g, "");
  let out = "", bits = 0, value = 0;
  for (const ch of s) {
    const idx = chars.indexOf(ch);
    if (idx < 0) throw new Error("atob: invalid character");
    value = (value << 6) | idx;
    bits += 6;
    if (bits >= 8) { bits -= 8; out += String.fromCharCode((value >> bits) & 255); }
  }
  return out;
}
export const atob = typeof globalThis.atob === "function" ? globalThis.atob : atobFallback;
export const btoa = typeof globalThis.btoa === "function" ? globalThis.btoa : btoaFallback;
