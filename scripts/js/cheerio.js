import * as cheerio from "cheerio";
globalThis.cheerio = cheerio;
