// Ed25519 test keys from fixed seeds, with node:crypto (independent of the page's code).
import { createPrivateKey, createPublicKey, sign } from "node:crypto";

const PKCS8 = Buffer.from("302e020100300506032b657004220420", "hex");

export function ed25519(seedHex) {
  const priv = createPrivateKey({ key: Buffer.concat([PKCS8, Buffer.from(seedHex, "hex")]), format: "der", type: "pkcs8" });
  const pub = createPublicKey(priv).export({ format: "der", type: "spki" }).subarray(-32);
  return {
    hex: pub.toString("hex"),
    sign: (msg) => sign(null, Buffer.from(msg), priv).toString("base64"),
  };
}
