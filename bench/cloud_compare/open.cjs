// The anchor of cloud_bench: @hpke/core opening one sealed item n times.
// argv: private key (base64url), info, sealed (base64url), n; prints opens per second.
const { CipherSuite, Aes256Gcm, DhkemX25519HkdfSha256, HkdfSha256 } = require("@hpke/core");
(async () => {
  const [sk, info, sealedText, n] = process.argv.slice(2);
  const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead: new Aes256Gcm() });
  const key = await suite.kem.deserializePrivateKey(Buffer.from(sk, "base64url"));
  const sealed = Buffer.from(sealedText, "base64url");
  const enc = sealed.subarray(0, 32), ct = sealed.subarray(32);
  const start = process.hrtime.bigint();
  for (let i = 0; i < Number(n); i++) {
    const r = await suite.createRecipientContext({ recipientKey: key, enc, info: new TextEncoder().encode(info) });
    await r.open(ct);
  }
  console.log((Number(n) / (Number(process.hrtime.bigint() - start) / 1e9)).toFixed(1));
})();
