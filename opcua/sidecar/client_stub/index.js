"use strict";
// Stands in for the OPC UA client package inside the server package, which needs of it only a
// start-up check of its own certificate and the registration with a discovery server (never
// used here): the board carries no client code.

const { exploreCertificate, publicKeyAndPrivateKeyMatches } = require("node-opcua-crypto");
const { coerceLocalizedText } = require("node-opcua-data-model");

// A certificate that does not belong to the private key makes every secure channel fail:
// refused at start-up. An expired one is only worth a warning.
async function performCertificateSanityCheck(secureObject, serverOrClient) {
  const certificate = secureObject.getCertificate();
  const privateKey = secureObject.getPrivateKey();
  if (!publicKeyAndPrivateKeyMatches(certificate, privateKey)) {
    throw new Error(`the ${serverOrClient} certificate and its private key do not match`);
  }
  const notAfter = exploreCertificate(certificate).tbsCertificate.validity.notAfter;
  if (notAfter.getTime() <= Date.now()) {
    process.stderr.write(`the ${serverOrClient} certificate expired on ${notAfter.toISOString()}\n`);
  }
}

class OPCUAClientBase {
  static create() {
    throw new Error("registration with a discovery server is not available");
  }
}

module.exports = { performCertificateSanityCheck, coerceLocalizedText, OPCUAClientBase };
