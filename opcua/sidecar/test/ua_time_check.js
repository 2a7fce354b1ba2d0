"use strict";
// Compares the sidecar's DateTime halves with the stack's own conversion and reports
// "OK <cases> <fast cases>" or the first difference, on fd 3 when the test harness opened it.
const fs = require("fs");
const { hundredNanosecondsFrom1601, install, dateTimeModule } = require("../ua_time");

const original = install();
const patched = dateTimeModule().bn_dateToHundredNanoSecondFrom1601;
const OFFSET = 11644473600000;
const dates = [
  -OFFSET, -OFFSET - 1, -OFFSET + 1, 0, 1, -1, Date.UTC(2026, 11, 13, 1, 2, 3, 456),
  2 ** 44 - OFFSET - 1, 2 ** 44 - OFFSET, 8.64e15, -8.64e15, NaN,
];
const picos = [undefined, 0, 1, 99999, 100000, 999999, 999999999, 1e9, -1, NaN, 12345678];
let seed = 12345;
function random() {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
}
for (let i = 0; i < 200000; i++) {
  dates.push(Math.floor(random() * (2 ** 44 + 2 ** 40)) - OFFSET - 2 ** 39);
  if (i % 4 === 0) picos.push(Math.floor(random() * 1e6));
}
function report(line) {
  try {
    fs.writeSync(3, `${line}\n`);
  } catch (_) {
    console.log(line);
  }
}

let count = 0;
let fast = 0;
for (let i = 0; i < dates.length; i++) {
  const date = new Date(dates[i]);
  for (const p of i < 20 ? picos : [picos[i % picos.length]]) {
    const want = original(date, p);
    const got = patched(date, p);
    if (hundredNanosecondsFrom1601(date, p)) ++fast;
    if (got[0] !== want[0] || got[1] !== want[1]) {
      report(`MISMATCH ${dates[i]} ${p}: ${got} instead of ${want}`);
      process.exit(1);
    }
    ++count;
  }
}
report(`OK ${count} ${fast}`);
