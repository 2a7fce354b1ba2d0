"use strict";
// Subscribes to the Double variables ns=1;i=1..count and measures, for each notification
// whose value is a Unix time in milliseconds, how long ago that time was. Writes "READY" on
// fd 3 once subscribed; when stdin closes it writes the figures as one JSON line on fd 3.
// Usage: node latency_client.js <port> <client PKI folder> <count> [publishing interval ms]

const fs = require("fs");
const { performance } = require("perf_hooks");
const {
  OPCUAClient,
  AttributeIds,
  TimestampsToReturn,
  ClientMonitoredItemGroup,
} = require("opcua-test-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

const ANSWERS_FD = 3;
const port = Number(process.argv[2]);
const pki = process.argv[3];
const count = Number(process.argv[4]);
const publishingInterval = Number(process.argv[5] || 50);

let latencies = new Float64Array(1 << 16);
let n = 0;

function nowMs() {
  return performance.timeOrigin + performance.now();
}

function record(value) {
  if (typeof value !== "number" || value < 1e12) return;
  if (n === latencies.length) {
    const bigger = new Float64Array(latencies.length * 2);
    bigger.set(latencies);
    latencies = bigger;
  }
  latencies[n++] = nowMs() - value;
}

function figures() {
  const a = latencies.subarray(0, n).slice().sort();
  const q = (p) => (n ? a[Math.min(n - 1, Math.floor(p * n))] : 0);
  let sum = 0;
  for (let i = 0; i < n; i++) sum += a[i];
  return { count: n, mean: n ? sum / n : 0, p50: q(0.5), p90: q(0.9), p99: q(0.99), max: n ? a[n - 1] : 0 };
}

(async () => {
  const clientCertificateManager = new OPCUACertificateManager({
    rootFolder: pki,
    automaticallyAcceptUnknownCertificate: true,
    disableFileWatchers: true,
  });
  const client = OPCUAClient.create({
    endpointMustExist: false,
    clientCertificateManager,
    connectionStrategy: { maxRetry: 3, initialDelay: 200, maxDelay: 500 },
  });
  await client.connect(`opc.tcp://localhost:${port}`);
  const session = await client.createSession();
  const subscription = await session.createSubscription2({
    requestedPublishingInterval: publishingInterval,
    requestedLifetimeCount: 600,
    requestedMaxKeepAliveCount: 20,
    maxNotificationsPerPublish: 0,
    publishingEnabled: true,
    priority: 1,
  });
  // In groups of 10000: the most a server must take in one call by default.
  for (let first = 1; first <= count; first += 10000) {
    const items = [];
    for (let i = first; i <= Math.min(count, first + 9999); i++) {
      items.push({ nodeId: `ns=1;i=${i}`, attributeId: AttributeIds.Value });
    }
    const group = ClientMonitoredItemGroup.create(
      subscription,
      items,
      { samplingInterval: 0, discardOldest: true, queueSize: 1 },
      TimestampsToReturn.Both,
    );
    group.on("changed", (_item, dataValue) => record(dataValue.value && dataValue.value.value));
    await new Promise((resolve, reject) => {
      group.on("initialized", resolve);
      group.on("err", (err) => reject(new Error(String(err))));
    });
  }
  fs.writeSync(ANSWERS_FD, "READY\n");

  process.stdin.resume();
  process.stdin.on("end", async () => {
    fs.writeSync(ANSWERS_FD, `${JSON.stringify(figures())}\n`);
    await subscription.terminate().catch(() => {});
    await session.close().catch(() => {});
    await client.disconnect().catch(() => {});
    process.exit(0);
  });
})().catch((err) => {
  fs.writeSync(ANSWERS_FD, `${JSON.stringify({ error: String(err && err.message) })}\n`);
  process.exit(1);
});
