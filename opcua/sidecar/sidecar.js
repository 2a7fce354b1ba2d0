"use strict";
// OPC UA server process of libfexlor4.so. The library starts it with a stream socket as fd 3
// (see opcua/fexlor4_wire.h for the frames): first the settings and the address space, then
// batches of changed values; client writes go back the same way. When the library closes the
// socket, or dies, the server closes its sessions and this process exits.

const crypto = require("crypto");
const fs = require("fs");
const net = require("net");
const path = require("path");
// Only the server's packages: the board carries no client code.
const { OPCUAServer, MonitoredItem, Subscription } = require("node-opcua-server");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const { DataType, Variant, VariantArrayType } = require("node-opcua-variant");
const {
  StatusCodes,
  ConstantStatusCode,
  getStatusCodeFromCode,
} = require("node-opcua-status-code");
const { SecurityPolicy, MessageSecurityMode } = require("node-opcua-secure-channel");
const { UserTokenType } = require("node-opcua-service-endpoints");
const { NumericRange } = require("node-opcua-numeric-range");
const identity = require("./identity");
const uaTime = require("./ua_time");
const { makeLoginThrottle, peerAddress } = require("./login_throttle");

const MSG_INIT = 0x49; // 'I'
const MSG_UPDATES = 0x55; // 'U'
const MSG_READY = 0x52; // 'R'
const MSG_WRITE = 0x57; // 'W'
const MSG_FATAL = 0x46; // 'F'
const MSG_LOG = 0x4c; // 'L'
const PROTOCOL_VERSION = 1;
const MAX_FRAME = 256 * 1024 * 1024;
const UPDATE_RECORD = 32;
const SHUTDOWN_LIMIT_MS = 2000;

const TYPE_BOOLEAN = 0;
const TYPE_INT32 = 5;
const TYPE_DOUBLE = 10;
const DATA_TYPES = new Map([
  [TYPE_BOOLEAN, DataType.Boolean],
  [TYPE_INT32, DataType.Int32],
  [TYPE_DOUBLE, DataType.Double],
]);

class Malformed extends Error {}

function log(text) {
  process.stderr.write(`fexlor4-sidecar: ${text}\n`);
}

// ---- channel to the library -------------------------------------------------------------

const channel = new net.Socket({ fd: 3, readable: true, writable: true });
let chunks = [];
let buffered = 0;
let server = null;
let stopping = false;
let ready = false;
const pendingUpdates = [];

function frame(type, body) {
  const head = Buffer.allocUnsafe(5);
  head.writeUInt32LE(body.length + 1, 0);
  head[4] = type;
  return Buffer.concat([head, body]);
}

function sendWrite(index, value) {
  const b = Buffer.allocUnsafe(17);
  b.writeUInt32LE(13, 0);
  b[4] = MSG_WRITE;
  b.writeInt32LE(index, 5);
  b.writeDoubleLE(value, 9);
  channel.write(b);
}

function stop(code) {
  if (stopping) return;
  stopping = true;
  setTimeout(() => process.exit(code), SHUTDOWN_LIMIT_MS);
  if (!server) {
    process.exit(code);
    return;
  }
  server.shutdown(0).then(
    () => process.exit(code),
    () => process.exit(code),
  );
}

// A line for the library's log.
function report(text) {
  if (stopping || !channel.writable) return;
  channel.write(frame(MSG_LOG, Buffer.from(String(text).slice(0, 1000), "utf8")));
}

// Reported through the library, which logs it; locally when the channel is gone.
function fatal(text) {
  if (stopping || !channel.writable) {
    log(text);
    stop(2);
    return;
  }
  const done = () => stop(2);
  try {
    channel.write(frame(MSG_FATAL, Buffer.from(String(text).slice(0, 1000), "utf8")), done);
  } catch (_) {
    log(text);
    done();
  }
}

function takeBytes(n) {
  const all = chunks.length === 1 ? chunks[0] : Buffer.concat(chunks, buffered);
  const out = all.subarray(0, n);
  const rest = all.subarray(n);
  chunks = rest.length ? [rest] : [];
  buffered = rest.length;
  return out;
}

function onData(chunk) {
  if (stopping) return;
  chunks.push(chunk);
  buffered += chunk.length;
  try {
    while (buffered >= 4) {
      if (chunks[0].length < 4) chunks = [Buffer.concat(chunks, buffered)];
      const len = chunks[0].readUInt32LE(0);
      if (len < 1 || len > MAX_FRAME) throw new Malformed(`frame length ${len}`);
      if (buffered < 4 + len) return;
      const f = takeBytes(4 + len);
      handleFrame(f[4], f.subarray(5));
    }
  } catch (err) {
    if (err instanceof Malformed) {
      fatal(`malformed frame from the library: ${err.message}`);
    } else {
      fatal(`internal error: ${err && err.message}`);
    }
  }
}

let initSeen = false;

function handleFrame(type, body) {
  if (type === MSG_INIT) {
    if (initSeen) throw new Malformed("second init");
    initSeen = true;
    const init = parseInit(body);
    // The frame held the password.
    body.fill(0);
    startServer(init).catch((err) => fatal(`cannot start the server: ${err && err.message}`));
  } else if (type === MSG_UPDATES) {
    if (!initSeen) throw new Malformed("update before init");
    if (body.length < 4 || body.length !== 4 + body.readUInt32LE(0) * UPDATE_RECORD) {
      throw new Malformed("update batch size");
    }
    if (ready) applyUpdates(body);
    else pendingUpdates.push(body);
  } else {
    throw new Malformed(`frame type ${type}`);
  }
}

channel.on("data", onData);
channel.on("end", () => stop(0));
channel.on("close", () => stop(0));
channel.on("error", () => stop(0));

process.on("uncaughtException", (err) => fatal(`uncaught: ${err && err.message}`));
process.on("unhandledRejection", (err) => fatal(`unhandled: ${err && err.message}`));

// ---- decoding ------------------------------------------------------------------------------

class Body {
  constructor(buf) {
    this.b = buf;
    this.o = 0;
  }
  need(n) {
    if (this.o + n > this.b.length) throw new Malformed("init frame too short");
  }
  u8() {
    this.need(1);
    return this.b[this.o++];
  }
  u16() {
    this.need(2);
    const v = this.b.readUInt16LE(this.o);
    this.o += 2;
    return v;
  }
  u32() {
    this.need(4);
    const v = this.b.readUInt32LE(this.o);
    this.o += 4;
    return v;
  }
  i32() {
    this.need(4);
    const v = this.b.readInt32LE(this.o);
    this.o += 4;
    return v;
  }
  f64() {
    this.need(8);
    const v = this.b.readDoubleLE(this.o);
    this.o += 8;
    return v;
  }
  text16() {
    const n = this.u16();
    this.need(n);
    const s = this.b.toString("utf8", this.o, this.o + n);
    this.o += n;
    return s;
  }
  value() {
    return { value: this.f64(), status: this.u32(), source: this.f64(), server: this.f64() };
  }
}

function parseInit(buf) {
  const r = new Body(buf);
  const version = r.u32();
  if (version !== PROTOCOL_VERSION) throw new Malformed(`protocol version ${version}`);
  const init = {
    port: r.u16(),
    loginRequired: (r.u8() & 1) !== 0,
    user: r.text16(),
    password: r.text16(),
    pki: r.text16(),
    groups: [],
    variables: [],
  };
  const groupCount = r.u32();
  for (let i = 0; i < groupCount; i++) init.groups.push({ index: r.i32(), name: r.text16() });
  const variableCount = r.u32();
  for (let i = 0; i < variableCount; i++) {
    const v = { index: r.i32(), group: r.i32(), type: r.u8(), access: r.u8(), name: r.text16() };
    v.initial = r.value();
    if (!DATA_TYPES.has(v.type)) throw new Malformed(`type code ${v.type}`);
    init.variables.push(v);
  }
  if (r.o !== buf.length) throw new Malformed("trailing bytes in init frame");
  if (init.port < 1) throw new Malformed("port 0");
  return init;
}

// ---- values --------------------------------------------------------------------------------

const knownStatusCodes = new Set(
  Object.values(StatusCodes)
    .filter((s) => s && typeof s.value === "number")
    .map((s) => s.value >>> 0),
);
const statusCache = new Map();

// Numeric codes the stack does not know still travel as they are.
function toStatusCode(code) {
  let sc = statusCache.get(code);
  if (sc) return sc;
  if (code === 0) {
    sc = StatusCodes.Good;
  } else if (knownStatusCodes.has((code & 0xffff0000) >>> 0)) {
    sc = getStatusCodeFromCode(code);
  } else {
    const hex = `0x${code.toString(16).padStart(8, "0").toUpperCase()}`;
    sc = new ConstantStatusCode({ value: code, name: hex, description: hex });
  }
  if (statusCache.size < 4096) statusCache.set(code, sc);
  return sc;
}

function jsValue(type, value) {
  if (type === TYPE_BOOLEAN) return value !== 0 && !Number.isNaN(value);
  if (type === TYPE_INT32) return value | 0;
  return value;
}

// entry: { variable, type, dataType, last }
const entries = new Map();

// One Date per distinct time: the records of a batch mostly carry the same times. The stack
// shares timestamps between copies of a value and never changes them.
const sourceDates = { ms: NaN, date: null };
const serverDates = { ms: NaN, date: null };

function dateOf(cache, ms) {
  if (ms !== cache.ms) {
    cache.ms = ms;
    cache.date = new Date(ms);
  }
  return cache.date;
}

function sameTime(date, other) {
  return date === other || (date !== null && other !== null && date.getTime() === other.getTime());
}

// The node's value object is updated in place; its variant is new per change, since copies
// made for clients' reads share it while they wait to be sent. The stack's general setter
// copies each value twice more and checks it again; here the types are known.
function applyValue(entry, value, status, source, serverTime) {
  const variable = entry.variable;
  const dv = variable.$dataValue;
  const v = jsValue(entry.type, value);
  const statusCode = toStatusCode(status);
  const sourceTimestamp = dateOf(sourceDates, source);
  const serverTimestamp = dateOf(serverDates, serverTime);
  if (
    dv.value.value === v &&
    dv.statusCode === statusCode &&
    dv.sourcePicoseconds === 0 &&
    dv.serverPicoseconds === 0 &&
    sameTime(dv.sourceTimestamp, sourceTimestamp) &&
    sameTime(dv.serverTimestamp, serverTimestamp)
  ) {
    return;
  }
  const variant = new Variant(null);
  variant.dataType = entry.dataType;
  variant.value = v;
  dv.value = variant;
  dv.statusCode = statusCode;
  dv.sourceTimestamp = sourceTimestamp;
  dv.sourcePicoseconds = 0;
  dv.serverTimestamp = serverTimestamp;
  dv.serverPicoseconds = 0;
  entry.last = dv;
  variable.emit("value_changed", dv);
}

let updateErrors = 0;

function applyUpdates(body) {
  const n = body.readUInt32LE(0);
  let o = 4;
  for (let i = 0; i < n; i++, o += UPDATE_RECORD) {
    const entry = entries.get(body.readInt32LE(o));
    if (!entry) continue;
    try {
      applyValue(
        entry,
        body.readDoubleLE(o + 4),
        body.readUInt32LE(o + 12),
        body.readDoubleLE(o + 16),
        body.readDoubleLE(o + 24),
      );
    } catch (err) {
      if (updateErrors++ < 10) log(`value of ${entry.variable.nodeId.toString()}: ${err.message}`);
    }
  }
}

// ---- server --------------------------------------------------------------------------------

function sha256(text) {
  return crypto.createHash("sha256").update(text, "utf8").digest();
}

// Compares digests of equal length in constant time, so neither the content nor the length
// of the configured credentials shows in the answer time.
function makeUserCheck(user, password) {
  const userDigest = sha256(user);
  const passwordDigest = sha256(password);
  const configured = user.length > 0;
  return (userName, pwd) => {
    if (typeof userName !== "string" || typeof pwd !== "string") return false;
    const userOk = crypto.timingSafeEqual(sha256(userName), userDigest);
    const passwordOk = crypto.timingSafeEqual(sha256(pwd), passwordDigest);
    return configured && userOk && passwordOk;
  };
}

// Login on: only a user name, over the encrypted channel. Login off: only anonymous (a user
// name could never succeed). Never user certificates.
function restrictUserTokens(loginRequired) {
  for (const endpoint of server.endpoints) {
    for (const d of endpoint.endpointDescriptions()) {
      const encrypted = d.securityMode === MessageSecurityMode.SignAndEncrypt;
      d.userIdentityTokens = (d.userIdentityTokens || []).filter((t) => {
        if (t.tokenType === UserTokenType.Anonymous) return !loginRequired;
        if (t.tokenType === UserTokenType.UserName) return loginRequired && encrypted;
        return false;
      });
    }
  }
}

uaTime.install();

// The first notification of a monitored item is sent now: the node's own server timestamp is
// that of its last change or of a read long ago.
const acquireInitialValue = MonitoredItem.prototype.__acquireInitialValue;
if (typeof acquireInitialValue !== "function") throw new Error("monitored items changed");
MonitoredItem.prototype.__acquireInitialValue = function (sessionContext, callback) {
  acquireInitialValue.call(this, sessionContext, (err, dataValue) => {
    if (err || !dataValue) {
      callback(err, dataValue);
      return;
    }
    const fresh = dataValue.clone();
    fresh.serverTimestamp = new Date();
    fresh.serverPicoseconds = 0;
    callback(null, fresh);
  });
};

// At every publishing cycle a subscription looks for notifications in each of its monitored
// items; with tens of thousands of items of which a tenth change, that scan was the server's
// main work. The items that queued something are kept aside and only they are looked at.
const itemsWithNotifications = new WeakMap(); // subscription -> Set of its monitored items

function noteNotifications(item) {
  const subscription = item.$subscription;
  if (!subscription) return;
  let items = itemsWithNotifications.get(subscription);
  if (!items) {
    items = new Set();
    itemsWithNotifications.set(subscription, items);
  }
  items.add(item);
}

const enqueueNotification = MonitoredItem.prototype._enqueue_notification;
const triggerItem = MonitoredItem.prototype.trigger;
const uncollected = Object.getOwnPropertyDescriptor(
  Subscription.prototype,
  "hasUncollectedMonitoredItemNotifications",
);
if (
  typeof enqueueNotification !== "function" ||
  typeof triggerItem !== "function" ||
  typeof Subscription.prototype._harvestMonitoredItems !== "function" ||
  !uncollected ||
  typeof uncollected.get !== "function"
) {
  throw new Error("subscriptions changed");
}
MonitoredItem.prototype._enqueue_notification = function (notification) {
  enqueueNotification.call(this, notification);
  noteNotifications(this);
};
// A triggered item fills its notifications on the next turn of the loop.
MonitoredItem.prototype.trigger = function () {
  triggerItem.call(this);
  setImmediate(() => noteNotifications(this));
};

// Every caller hands over a value of its own (a copy of the node's value, or the item's own
// last value when it is sent again): the stack's second copy of it only fed the collector.
const enqueueValue = MonitoredItem.prototype._enqueue_value;
if (typeof enqueueValue !== "function" || enqueueValue.length !== 1) {
  throw new Error("monitored items changed");
}
MonitoredItem.prototype._enqueue_value = function (dataValue) {
  this.oldDataValue = dataValue;
  this._enqueue_notification(this._makeDataChangeNotification(dataValue));
};

function belongsTo(item, subscription) {
  return (
    item.$subscription === subscription &&
    subscription.monitoredItems.get(item.monitoredItemId) === item
  );
}

Object.defineProperty(Subscription.prototype, "hasUncollectedMonitoredItemNotifications", {
  configurable: true,
  get() {
    if (this._hasUncollectedMonitoredItemNotifications) return true;
    const items = itemsWithNotifications.get(this);
    if (!items) return false;
    for (const item of items) {
      if (belongsTo(item, this) && item.hasMonitoredItemNotifications) {
        this._hasUncollectedMonitoredItemNotifications = true;
        return true;
      }
      items.delete(item);
    }
    return false;
  },
});

Subscription.prototype._harvestMonitoredItems = function () {
  const items = itemsWithNotifications.get(this);
  if (items) {
    for (const item of items) {
      if (belongsTo(item, this)) {
        for (const chunk of item.extractMonitoredItemNotifications()) {
          this._addNotificationMessage(chunk, item.monitoredItemId);
        }
        // An item that only samples keeps its queue until it reports.
        if (item.hasMonitoredItemNotifications) continue;
      }
      items.delete(item);
    }
  }
  this._hasUncollectedMonitoredItemNotifications = false;
};

function buildAddressSpace(init) {
  const addressSpace = server.engine.addressSpace;
  const ns = addressSpace.getOwnNamespace();
  const objects = addressSpace.rootFolder.objects;
  const folders = new Map();
  for (const g of init.groups) {
    const name = g.name || String(g.index);
    try {
      const folder = ns.addFolder(objects, {
        nodeId: `ns=${ns.index};i=${g.index}`,
        browseName: name,
        displayName: name,
      });
      folders.set(g.index, folder);
    } catch (err) {
      log(`group ${g.index}: ${err.message}`);
    }
  }
  for (const v of init.variables) {
    const folder = folders.get(v.group);
    if (!folder) continue;
    const name = v.name || String(v.index);
    const dataType = DATA_TYPES.get(v.type);
    const access = (v.access & 1 ? 1 : 0) | (v.access & 2 ? 2 : 0);
    try {
      const variable = ns.addVariable({
        organizedBy: folder,
        nodeId: `ns=${ns.index};i=${v.index}`,
        browseName: name,
        displayName: name,
        dataType,
        accessLevel: access,
        userAccessLevel: access,
        minimumSamplingInterval: 0,
        value: { dataType, value: jsValue(v.type, 0) },
      });
      const entry = { variable, type: v.type, dataType, last: null };
      entries.set(v.index, entry);
      applyValue(entry, v.initial.value, v.initial.status, v.initial.source, v.initial.server);
      if (v.access & 2) bindWrite(entry, v.index);
    } catch (err) {
      log(`variable ${v.index}: ${err.message}`);
    }
  }
}

// A write of part of a value (an index range) is no command: refused before the setter below
// runs, since the stack checks the range only after it.
function writeWholeValueOnly(context, dataValue, ...args) {
  if (args.length === 2 && args[0] && !NumericRange.coerce(args[0]).isEmpty()) {
    args[1](null, StatusCodes.BadTypeMismatch);
    return undefined;
  }
  return Object.getPrototypeOf(this).writeValue.call(this, context, dataValue, ...args);
}

// A client write goes to the library; the node keeps its value, since the gateway pushes the
// real state of the signal once the command has been carried out. Only a scalar of the
// variable's own type is a command; anything else is refused and goes nowhere.
function bindWrite(entry, index) {
  const dataType = DATA_TYPES.get(entry.type);
  entry.variable.writeValue = writeWholeValueOnly;
  entry.variable._timestamped_set_func = (dataValue, callback) => {
    const variant = dataValue.value;
    const fits =
      !!variant && variant.dataType === dataType && variant.arrayType === VariantArrayType.Scalar;
    if (fits && !stopping) {
      const written = variant.value;
      let number;
      if (entry.type === TYPE_BOOLEAN) number = written ? 1 : 0;
      else number = Number(written);
      if (Number.isNaN(number) && entry.type !== TYPE_DOUBLE) number = 0;
      sendWrite(index, number);
    }
    const last = entry.last;
    dataValue.value = last.value;
    dataValue.statusCode = last.statusCode;
    dataValue.sourceTimestamp = last.sourceTimestamp;
    dataValue.sourcePicoseconds = last.sourcePicoseconds;
    dataValue.serverTimestamp = last.serverTimestamp;
    dataValue.serverPicoseconds = last.serverPicoseconds;
    callback(null, fits ? StatusCodes.Good : StatusCodes.BadTypeMismatch);
  };
}

async function startServer(init) {
  fs.mkdirSync(init.pki, { recursive: true, mode: 0o700 });
  const serverCertificateManager = new OPCUACertificateManager({
    rootFolder: init.pki,
    name: "PKI",
    automaticallyAcceptUnknownCertificate: true,
    disableFileWatchers: true,
  });
  const userCertificateManager = new OPCUACertificateManager({
    rootFolder: path.join(init.pki, "user"),
    name: "UserPKI",
    automaticallyAcceptUnknownCertificate: false,
    disableFileWatchers: true,
  });
  userCertificateManager.rejectCertificate = async () => {};
  await serverCertificateManager.initialize();
  const names = identity.boardNames();
  await identity.ensureServerCertificate(serverCertificateManager, names);
  const keepClientCertificate = identity.acceptClientsInMemory(serverCertificateManager);
  if (stopping) return;

  const throttle = makeLoginThrottle(makeUserCheck(init.user, init.password), report);
  init.user = "";
  init.password = "";
  const loginRequired = init.loginRequired;
  server = new OPCUAServer({
    port: init.port,
    // Endpoints for every name and IPv4 address of the board: a client is answered with the
    // URLs of the address it used.
    hostname: names.host,
    alternateHostname: [...names.dns, ...names.ipv4].filter((h) => h !== names.host),
    serverCertificateManager,
    userCertificateManager,
    securityPolicies: loginRequired
      ? [SecurityPolicy.Basic256Sha256]
      : [SecurityPolicy.None, SecurityPolicy.Basic256Sha256],
    securityModes: loginRequired
      ? [MessageSecurityMode.SignAndEncrypt]
      : [MessageSecurityMode.None, MessageSecurityMode.SignAndEncrypt],
    allowAnonymous: !loginRequired,
    userManager: {
      isValidUserAsync(userName, password, callback) {
        throttle(peerAddress(this), userName, password).then(
          (ok) => callback(null, ok),
          () => callback(null, false),
        );
      },
    },
    serverInfo: {
      applicationUri: identity.APPLICATION_URI,
      productUri: identity.PRODUCT_URI,
      applicationName: { text: identity.APPLICATION_NAME, locale: "en" },
    },
    buildInfo: {
      productUri: identity.PRODUCT_URI,
      productName: identity.APPLICATION_NAME,
      manufacturerName: identity.APPLICATION_NAME,
      softwareVersion: "1",
    },
    maxConnectionsPerEndpoint: 32,
    serverCapabilities: {
      maxSessions: 32,
      // Room for a client that reads or monitors the gateway's whole table in one call.
      operationLimits: {
        maxNodesPerRead: 50000,
        maxNodesPerBrowse: 50000,
        maxNodesPerRegisterNodes: 50000,
        maxMonitoredItemsPerCall: 50000,
      },
    },
    isAuditing: false,
  });
  server.on("session_activated", (session) => {
    const certificate = session.channel && session.channel.clientCertificate;
    if (certificate && certificate.length > 0) {
      keepClientCertificate(certificate).catch((err) =>
        log(`client certificate not stored: ${err && err.message}`),
      );
    }
  });
  await server.initialize();
  if (stopping) return;
  restrictUserTokens(loginRequired);
  identity.discoverByAddressUsed(server);
  buildAddressSpace(init);
  init.groups = null;
  init.variables = null;
  ready = true;
  for (const body of pendingUpdates.splice(0)) applyUpdates(body);
  await server.start();
  if (stopping) return;
  channel.write(frame(MSG_READY, Buffer.alloc(0)));
}
