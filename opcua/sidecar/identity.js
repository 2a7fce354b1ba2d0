"use strict";
// Who the server is and how clients reach it: the fixed identity, the certificate made for the
// board's names and addresses, the client certificates kept, the discovery URLs answered.

const fs = require("fs");
const os = require("os");
const path = require("path");

// The server's identity is the same on every board, whatever its name: clients keep the
// namespace URI (the application URI names ns=1) and the server's identity.
const APPLICATION_NAME = "Orvastel";
const APPLICATION_URI = "urn:orvastel:gateway";
const PRODUCT_URI = "urn:orvastel:gateway:product";
const CERTIFICATE_SUBJECT = `/CN=${APPLICATION_NAME}/O=${APPLICATION_NAME}`;
const CERTIFICATE_DAYS = 3650;
// Client certificates kept in the trusted folder (those of clients that logged in).
const TRUSTED_LIMIT = 32;

// The names and addresses a client may use for this board.
function boardNames() {
  const dns = new Set(["localhost"]);
  const host = os.hostname();
  if (host) dns.add(host);
  const ipv4 = new Set(["127.0.0.1"]);
  const ipv6 = new Set();
  for (const list of Object.values(os.networkInterfaces())) {
    for (const a of list || []) {
      if (a.family === "IPv4" || a.family === 4) ipv4.add(a.address);
      // A link-local address is useless without its zone, which a certificate cannot hold.
      else if (!/^fe[89ab]/i.test(a.address)) ipv6.add(a.address);
    }
  }
  return {
    host: host || "localhost",
    dns: [...dns].sort(),
    ipv4: [...ipv4].sort(),
    ipv6: [...ipv6].sort(),
  };
}

function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, "utf8"));
  } catch (_) {
    return null;
  }
}

// Creates the server certificate when it is missing or was made for other names, another
// identity or is about to expire; the private key is kept.
async function ensureServerCertificate(cm, names) {
  const certificateFile = path.join(cm.rootDir, "own", "certs", "certificate.pem");
  const recordFile = path.join(cm.rootDir, "own", "certificate_names.json");
  const wanted = {
    subject: CERTIFICATE_SUBJECT,
    applicationUri: APPLICATION_URI,
    dns: names.dns,
    ip: [...names.ipv4, ...names.ipv6],
  };
  const record = readJson(recordFile);
  const fresh =
    fs.existsSync(certificateFile) &&
    record &&
    JSON.stringify(record.wanted) === JSON.stringify(wanted) &&
    typeof record.notAfter === "number" &&
    record.notAfter - Date.now() > 30 * 86400000;
  if (fresh) return;
  fs.rmSync(certificateFile, { force: true });
  // A day back, for a board whose clock is behind its clients'.
  const startDate = new Date(Date.now() - 86400000);
  await cm.createSelfSignedCertificate({
    applicationUri: APPLICATION_URI,
    subject: CERTIFICATE_SUBJECT,
    dns: wanted.dns,
    ip: wanted.ip,
    startDate,
    validity: CERTIFICATE_DAYS,
    outputFile: certificateFile,
  });
  const notAfter = startDate.getTime() + CERTIFICATE_DAYS * 86400000;
  fs.writeFileSync(recordFile, JSON.stringify({ wanted, notAfter }), { mode: 0o600 });
}

function pemFiles(folder) {
  try {
    return fs
      .readdirSync(folder)
      .filter((f) => /\.(pem|der)$/i.test(f))
      .map((f) => {
        const file = path.join(folder, f);
        return { file, mtime: fs.statSync(file).mtimeMs };
      });
  } catch (_) {
    return [];
  }
}

// Keeps the newest `limit` certificates of a folder.
function pruneFolder(folder, limit) {
  const files = pemFiles(folder).sort((a, b) => b.mtime - a.mtime);
  for (const f of files.slice(limit)) fs.rmSync(f.file, { force: true });
}

// Every client certificate is accepted (no operator is there to trust one by hand), but only
// for this run: a certificate is stored in the trusted folder once its client has logged in,
// and the folder keeps the newest TRUSTED_LIMIT. Nothing goes to the rejected folder.
function acceptClientsInMemory(cm) {
  const store = cm.trustCertificate.bind(cm);
  cm.trustCertificate = async () => {};
  cm.rejectCertificate = async () => {};
  const trustedFolder = path.join(cm.rootDir, "trusted", "certs");
  pruneFolder(trustedFolder, TRUSTED_LIMIT);
  pruneFolder(path.join(cm.rootDir, "rejected"), 0);
  return async (certificate) => {
    const status = await cm.isCertificateTrusted(certificate);
    if (status === "Good") return;
    // Room first, so that the folder never holds more than the limit.
    pruneFolder(trustedFolder, TRUSTED_LIMIT - 1);
    await store(certificate);
  };
}

function hostOf(url) {
  try {
    return new URL(url).hostname.toLowerCase();
  } catch (_) {
    return "";
  }
}

// FindServers answers with the discovery URLs of the address the client used, when the board
// has endpoints for it (all of them otherwise).
function discoverByAddressUsed(server) {
  const asked = new WeakMap(); // channel -> URL of the request
  const findServers = server._on_FindServersRequest;
  const getServers = server.getServers;
  server._on_FindServersRequest = function (message, channel) {
    asked.set(channel, (message.request && message.request.endpointUrl) || "");
    return findServers.call(this, message, channel);
  };
  server.getServers = function (channel) {
    const servers = getServers.call(this, channel);
    const host = hostOf(asked.get(channel) || "");
    const same = (this.serverInfo.discoveryUrls || []).filter((u) => hostOf(u) === host);
    if (host && same.length > 0) this.serverInfo.discoveryUrls = same;
    return servers;
  };
}

module.exports = {
  APPLICATION_NAME,
  APPLICATION_URI,
  PRODUCT_URI,
  boardNames,
  ensureServerCertificate,
  acceptClientsInMemory,
  discoverByAddressUsed,
};
