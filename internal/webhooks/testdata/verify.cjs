// Verifies webhook deliveries with the reference Standard Webhooks verifier.
// stdin: [{secret, id, timestamp, signature, body}]; prints one line per
// delivery: "ok" or the verifier's error.
const { Webhook } = require("standardwebhooks");
let input = "";
process.stdin.on("data", (c) => (input += c));
process.stdin.on("end", () => {
  for (const d of JSON.parse(input)) {
    try {
      new Webhook(d.secret).verify(d.body, {
        "webhook-id": d.id, "webhook-timestamp": d.timestamp, "webhook-signature": d.signature,
      });
      console.log("ok");
    } catch (e) {
      console.log(String(e.message || e));
    }
  }
});
