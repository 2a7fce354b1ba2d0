"use strict";
// Slows password guessing per client address and reports refusals for the library's log.

// Password guessing: the attempts of one address are checked at least LOGIN_SPACING_MS apart
// (however many sessions it opens at once), and a refusal is answered only after a pause
// that doubles with each refusal in a row, up to LOGIN_DELAY_MAX_MS. Refusals are logged, at
// most one line per address per LOGIN_LOG_INTERVAL_MS.
const LOGIN_SPACING_MS = 100;
const LOGIN_DELAY_MAX_MS = 5000;
const LOGIN_LOG_INTERVAL_MS = 60000;
// An address without a refusal for this long starts again from the shortest pause.
const LOGIN_FORGET_MS = 60000;
const LOGIN_PEERS_LIMIT = 4096;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function peerAddress(session) {
  const channel = session && session.channel;
  const address =
    channel && typeof channel.remoteAddress === "string" ? channel.remoteAddress : "";
  // An IPv4 client on a dual-stack socket.
  return (address.startsWith("::ffff:") ? address.slice(7) : address) || "unknown";
}

function makeLoginThrottle(check, report) {
  const peers = new Map();

  function peerOf(address, now) {
    let p = peers.get(address);
    if (p && p.failures > 0 && now - p.lastFailure > LOGIN_FORGET_MS) p.failures = 0;
    if (!p) {
      if (peers.size >= LOGIN_PEERS_LIMIT) {
        for (const [a, q] of peers) {
          if (now - q.lastSeen > LOGIN_LOG_INTERVAL_MS && q.unlogged === 0) peers.delete(a);
        }
        // Still full: the oldest entry goes (a Map keeps insertion order).
        if (peers.size >= LOGIN_PEERS_LIMIT) {
          const [oldest, q] = peers.entries().next().value;
          if (q.timer) clearTimeout(q.timer);
          peers.delete(oldest);
        }
      }
      p = { nextAt: 0, failures: 0, lastFailure: 0, lastSeen: now, loggedAt: -Infinity };
      p.unlogged = 0;
      p.timer = null;
      peers.set(address, p);
    }
    p.lastSeen = now;
    return p;
  }

  function writeLine(address, p) {
    report(`login refused for a client at ${address} (${p.unlogged} refused since the last line)`);
    p.loggedAt = Date.now();
    p.unlogged = 0;
  }

  // Refusals inside the interval are counted and go out in one line at its end.
  function noteRefusal(address, p, now) {
    p.unlogged++;
    if (now - p.loggedAt >= LOGIN_LOG_INTERVAL_MS) {
      writeLine(address, p);
    } else if (!p.timer) {
      p.timer = setTimeout(() => {
        p.timer = null;
        if (p.unlogged > 0) writeLine(address, p);
      }, p.loggedAt + LOGIN_LOG_INTERVAL_MS - now);
      p.timer.unref();
    }
  }

  return async (address, userName, password) => {
    const arrived = Date.now();
    const p = peerOf(address, arrived);
    const slot = Math.max(arrived, p.nextAt);
    p.nextAt = slot + LOGIN_SPACING_MS;
    if (slot > arrived) await sleep(slot - arrived);
    if (check(userName, password)) {
      p.failures = 0;
      return true;
    }
    const now = Date.now();
    p.failures++;
    p.lastFailure = now;
    const doubled = LOGIN_SPACING_MS * 2 ** Math.min(p.failures - 1, 16);
    const delay = Math.min(doubled, LOGIN_DELAY_MAX_MS);
    p.nextAt = Math.max(p.nextAt, now + delay);
    noteRefusal(address, p, now);
    await sleep(delay);
    return false;
  };
}

module.exports = { makeLoginThrottle, peerAddress };
