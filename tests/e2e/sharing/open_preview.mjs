// Opens a terminal alert's sealed preview as a phone would, with an HPKE implementation of its own:
// base mode, DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20-Poly1305, info "vexa.terminal.preview.v1"
// followed by the subscription digest; the plaintext's first 64 bytes are the sender's Ed25519 signature
// over "vexa.terminal.preview.signature.v1." and the base64url of the JSON after it.
//
// usage: node open_preview.mjs SEALED RECIPIENT_PRIVATE_HEX RECIPIENT_PUBLIC_HEX SUBSCRIPTION SENDER_PUBLIC_HEX
// Prints {"length", "digest", "json"} (the digest in hex) when the signature holds; exits 1 otherwise.
import { createHash, createPublicKey, verify } from "node:crypto";
import { CipherSuite, HkdfSha256 } from "@hpke/core";
import { DhkemX25519HkdfSha256 } from "@hpke/dhkem-x25519";
import { Chacha20Poly1305 } from "@hpke/chacha20poly1305";

const [sealed, privateHex, publicHex, subscription, senderHex] = process.argv.slice(2);
const b64url = (bytes) => Buffer.from(bytes).toString("base64url");
const bytes = Buffer.from(sealed, "base64url");
const digest = bytes.subarray(0, 32);
const expectedDigest = createHash("sha256").update(subscription.toLowerCase(), "utf8").digest();
if (!digest.equals(expectedDigest)) {
  console.error("the preview names another subscription");
  process.exit(1);
}

const suite = new CipherSuite({
  kem: new DhkemX25519HkdfSha256(),
  kdf: new HkdfSha256(),
  aead: new Chacha20Poly1305(),
});
const recipientKey = await suite.kem.importKey(
  "jwk",
  { kty: "OKP", crv: "X25519", d: b64url(Buffer.from(privateHex, "hex")), x: b64url(Buffer.from(publicHex, "hex")) },
  false,
);
const info = Buffer.concat([Buffer.from("vexa.terminal.preview.v1", "utf8"), digest]);
const recipient = await suite.createRecipientContext({ recipientKey, enc: bytes.subarray(32, 64), info });
const plain = Buffer.from(await recipient.open(bytes.subarray(64)));

const signature = plain.subarray(0, 64);
const json = plain.subarray(64);
const sender = createPublicKey({ key: { kty: "OKP", crv: "Ed25519", x: b64url(Buffer.from(senderHex, "hex")) }, format: "jwk" });
const signed = Buffer.from("vexa.terminal.preview.signature.v1." + b64url(json), "utf8");
if (!verify(null, signed, sender, signature)) {
  console.error("the preview's signature is not the sender's");
  process.exit(1);
}
console.log(JSON.stringify({ length: bytes.length, digest: digest.toString("hex"), json: json.toString("utf8") }));
