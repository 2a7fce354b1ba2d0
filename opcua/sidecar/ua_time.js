"use strict";
// OPC UA DateTime encoding without 64-bit integer objects. The stack converts every timestamp
// it sends with a chain of Long operations, each a new object: at a few thousand changes a
// second that was over a third of everything the server allocated. Here the same two 32-bit
// halves come from exact double arithmetic; times outside the range where that is exact go
// to the stack's own conversion.

const path = require("path");

const OFFSET_1601_MS = 11644473600000; // 1601-01-01 to 1970-01-01
const TWO_32 = 4294967296;
const TWO_21 = 2097152;
const MAX_MS_1601 = 2 ** 44; // about the year 2158

function dateTimeModule() {
  // The module the stack's encoder calls through, found from the server's own place.
  const server = path.dirname(require.resolve("node-opcua-server/package.json"));
  return require(require.resolve("node-opcua-date-time/dist/date_time.js", { paths: [server] }));
}

// [high, low] as signed 32-bit integers, exactly as the stack's conversion returns them, or
// null where this arithmetic would not be exact.
function hundredNanosecondsFrom1601(date, picoseconds) {
  const ms = date.getTime() + OFFSET_1601_MS;
  if (!Number.isSafeInteger(ms) || ms < 0 || ms >= MAX_MS_1601) return null;
  let excess = 0;
  if (picoseconds !== undefined) {
    if (typeof picoseconds !== "number" || !(picoseconds >= 0) || picoseconds >= 1e9) return null;
    excess = Math.floor(picoseconds / 100000);
  }
  // ms * 10000 + excess = a * 2^21 + b, with every step below 2^53.
  const a = Math.floor(ms / TWO_21) * 10000;
  const b = (ms % TWO_21) * 10000 + excess;
  const rest = (a % 2048) * TWO_21 + b;
  const high = Math.floor(a / 2048) + Math.floor(rest / TWO_32);
  return [high | 0, rest % TWO_32 | 0];
}

function install() {
  const m = dateTimeModule();
  const original = m.bn_dateToHundredNanoSecondFrom1601;
  if (typeof original !== "function" || original.length !== 2) {
    throw new Error("date encoding changed");
  }
  m.bn_dateToHundredNanoSecondFrom1601 = (date, picoseconds) =>
    hundredNanosecondsFrom1601(date, picoseconds) || original(date, picoseconds);
  return original;
}

module.exports = { hundredNanosecondsFrom1601, install, dateTimeModule };
