"use strict";
// A real OPC UA client driven by the tests: one JSON request per line on stdin, one JSON
// answer per line on fd 3 (stdout carries the stack's own log lines).
// Usage: node client.js <port> <client PKI folder>
//
// Requests ({"op": ...}); "host" (default localhost) is the name or address connected to:
//   endpoints {host?}                 -> {endpoints: [{url, mode, policy, tokens: [type...],
//                                          server: {applicationUri, productUri, applicationName},
//                                          certificate: {subject, applicationUri, dns, ip}}]}
//   findServers {host?}               -> {servers: [{applicationUri, discoveryUrls}]}
//   connect {mode, host?, user?, password?} -> {ok, error?}   mode "None" or "SignAndEncrypt"
//   browse {node}                     -> {refs: [{nodeId, browseName, displayName, nodeClass}]}
//   read {nodes}                      -> {values: [{value, dataType, status, source, server}]}
//   write {node, dataType, value, array?, indexRange?} -> {status}  array: value is a list
//   subscribe {nodes}                 -> {ok}
//   waitValue {node, value, timeoutMs}-> {ok, seen: [values], stamps: [{source, server}]}
//   disconnect                        -> {ok}

const fs = require("fs");
const readline = require("readline");
const {
  OPCUAClient,
  MessageSecurityMode,
  SecurityPolicy,
  UserTokenType,
  AttributeIds,
  DataType,
  TimestampsToReturn,
  NodeClass,
  VariantArrayType,
  crypto_utils,
} = require("opcua-test-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

const port = Number(process.argv[2]);
const pki = process.argv[3];
const urlOf = (req) => `opc.tcp://${req.host || "localhost"}:${port}`;

let certificateManager = null;
let client = null;
let session = null;
let subscription = null;
const seen = new Map(); // nodeId -> [values]
const stamps = new Map(); // nodeId -> [{source, server}]
const waiters = [];

const ANSWERS_FD = 3;

function out(obj) {
  fs.writeSync(ANSWERS_FD, `${JSON.stringify(obj)}\n`);
}

function statusName(sc) {
  return sc && sc.name ? sc.name : String(sc);
}

function msOf(date) {
  return date instanceof Date ? date.getTime() : null;
}

async function manager() {
  if (!certificateManager) {
    certificateManager = new OPCUACertificateManager({
      rootFolder: pki,
      automaticallyAcceptUnknownCertificate: true,
      disableFileWatchers: true,
    });
    await certificateManager.initialize();
  }
  return certificateManager;
}

async function makeClient(mode) {
  const secure = mode === "SignAndEncrypt";
  return OPCUAClient.create({
    applicationName: "OrvastelTestClient",
    securityMode: secure ? MessageSecurityMode.SignAndEncrypt : MessageSecurityMode.None,
    securityPolicy: secure ? SecurityPolicy.Basic256Sha256 : SecurityPolicy.None,
    endpointMustExist: false,
    clientCertificateManager: await manager(),
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
  });
}

async function disconnect() {
  if (subscription) {
    await subscription.terminate().catch(() => {});
    subscription = null;
  }
  if (session) {
    await session.close().catch(() => {});
    session = null;
  }
  if (client) {
    await client.disconnect().catch(() => {});
    client = null;
  }
}

function errorText(err) {
  return String((err && err.message) || err);
}

// An iPAddress entry of a certificate (hex) as text; IPv6 without shortening.
function ipText(hex) {
  const b = Buffer.from(hex, "hex");
  if (b.length === 4) return [...b].join(".");
  const groups = [];
  for (let i = 0; i + 1 < b.length; i += 2) groups.push(b.readUInt16BE(i).toString(16));
  return groups.join(":");
}

function certificateFields(der) {
  if (!der || der.length === 0) return null;
  const t = crypto_utils.exploreCertificate(der).tbsCertificate;
  const san = (t.extensions && t.extensions.subjectAltName) || {};
  return {
    subject: { commonName: t.subject.commonName, organizationName: t.subject.organizationName },
    applicationUri: (san.uniformResourceIdentifier || [])[0] || null,
    dns: san.dNSName || [],
    ip: (san.iPAddress || []).map(ipText),
  };
}

// A discovery request over a channel without security of its own.
async function discover(req, ask) {
  const c = await makeClient("None");
  try {
    await c.connect(urlOf(req));
    return await ask(c);
  } finally {
    await c.disconnect().catch(() => {});
  }
}

const handlers = {
  async endpoints(req) {
    const eps = await discover(req, (c) => c.getEndpoints({ endpointUrl: urlOf(req) }));
    return {
      endpoints: eps.map((e) => ({
        url: e.endpointUrl,
        mode: MessageSecurityMode[e.securityMode],
        policy: e.securityPolicyUri.split("#")[1],
        tokens: (e.userIdentityTokens || []).map((t) => UserTokenType[t.tokenType]),
        server: {
          applicationUri: e.server.applicationUri,
          productUri: e.server.productUri,
          applicationName: e.server.applicationName.text,
        },
        certificate: certificateFields(e.serverCertificate),
      })),
    };
  },

  async findServers(req) {
    const servers = await discover(req, (c) => c.findServers({ endpointUrl: urlOf(req) }));
    return {
      servers: servers.map((s) => ({
        applicationUri: s.applicationUri,
        discoveryUrls: s.discoveryUrls || [],
      })),
    };
  },

  async connect(req) {
    await disconnect();
    client = await makeClient(req.mode);
    try {
      await client.connect(urlOf(req));
    } catch (err) {
      await disconnect();
      return { ok: false, stage: "connect", error: errorText(err) };
    }
    const identity =
      req.user !== undefined
        ? { type: UserTokenType.UserName, userName: req.user, password: req.password }
        : { type: UserTokenType.Anonymous };
    try {
      session = await client.createSession(identity);
    } catch (err) {
      await disconnect();
      return { ok: false, stage: "session", error: errorText(err) };
    }
    return { ok: true };
  },

  async browse(req) {
    const r = await session.browse({
      nodeId: req.node,
      referenceTypeId: "HierarchicalReferences",
      includeSubtypes: true,
      browseDirection: 0,
      resultMask: 63,
    });
    return {
      status: statusName(r.statusCode),
      refs: (r.references || []).map((ref) => ({
        nodeId: ref.nodeId.toString(),
        browseName: ref.browseName.name,
        namespace: ref.browseName.namespaceIndex,
        displayName: ref.displayName.text,
        nodeClass: NodeClass[ref.nodeClass],
      })),
    };
  },

  async read(req) {
    // Both timestamps are asked for.
    const dvs = await session.read(
      req.nodes.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })),
      0,
    );
    return {
      values: dvs.map((dv) => ({
        value: dv.value ? dv.value.value : null,
        dataType: dv.value ? DataType[dv.value.dataType] : null,
        status: statusName(dv.statusCode),
        statusValue: dv.statusCode.value >>> 0,
        source: msOf(dv.sourceTimestamp),
        server: msOf(dv.serverTimestamp),
      })),
    };
  },

  async write(req) {
    const status = await session.write({
      nodeId: req.node,
      attributeId: AttributeIds.Value,
      indexRange: req.indexRange,
      value: {
        value: {
          dataType: DataType[req.dataType],
          arrayType: req.array ? VariantArrayType.Array : VariantArrayType.Scalar,
          value: req.value,
        },
      },
    });
    return { status: statusName(status) };
  },

  async subscribe(req) {
    subscription = await session.createSubscription2({
      requestedPublishingInterval: 50,
      requestedLifetimeCount: 600,
      requestedMaxKeepAliveCount: 20,
      maxNotificationsPerPublish: 0,
      publishingEnabled: true,
      priority: 1,
    });
    for (const node of req.nodes) {
      const item = await subscription.monitor(
        { nodeId: node, attributeId: AttributeIds.Value },
        { samplingInterval: 0, discardOldest: true, queueSize: 100 },
        TimestampsToReturn.Both,
      );
      item.on("changed", (dv) => {
        const list = seen.get(node) || [];
        list.push(dv.value ? dv.value.value : null);
        seen.set(node, list);
        const times = stamps.get(node) || [];
        times.push({ source: msOf(dv.sourceTimestamp), server: msOf(dv.serverTimestamp) });
        stamps.set(node, times);
        for (const w of waiters.splice(0)) w();
      });
    }
    return { ok: true };
  },

  async waitValue(req) {
    const deadline = Date.now() + (req.timeoutMs || 5000);
    const has = () => (seen.get(req.node) || []).some((v) => v === req.value);
    while (!has() && Date.now() < deadline) {
      await new Promise((resolve) => {
        waiters.push(resolve);
        setTimeout(resolve, 50);
      });
    }
    return { ok: has(), seen: seen.get(req.node) || [], stamps: stamps.get(req.node) || [] };
  },

  async disconnect() {
    await disconnect();
    return { ok: true };
  },
};

const rl = readline.createInterface({ input: process.stdin });
let queue = Promise.resolve();
rl.on("line", (line) => {
  queue = queue.then(async () => {
    let req;
    try {
      req = JSON.parse(line);
      const h = handlers[req.op];
      if (!h) throw new Error(`unknown op ${req.op}`);
      out(await h(req));
    } catch (err) {
      out({ ok: false, error: errorText(err) });
    }
  });
});
rl.on("close", () => {
  queue.then(disconnect).finally(() => process.exit(0));
});
