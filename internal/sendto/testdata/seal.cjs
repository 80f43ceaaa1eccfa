// Seals items as the send-to service does, with @hpke/core: base mode,
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-256-GCM.
// stdin: [{pk (base64url), info, data (base64)}]; stdout: one base64 line each.
const { CipherSuite, Aes256Gcm, DhkemX25519HkdfSha256, HkdfSha256 } = require("@hpke/core");
let input = "";
process.stdin.on("data", (c) => (input += c));
process.stdin.on("end", async () => {
  const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead: new Aes256Gcm() });
  for (const it of JSON.parse(input)) {
    const pk = await suite.kem.deserializePublicKey(Buffer.from(it.pk, "base64url"));
    const sender = await suite.createSenderContext({ recipientPublicKey: pk, info: new TextEncoder().encode(it.info) });
    const ct = await sender.seal(Buffer.from(it.data, "base64"));
    console.log(Buffer.concat([Buffer.from(sender.enc), Buffer.from(ct)]).toString("base64"));
  }
});
