// Checks our signatures with implementations written by others: RFC 9421 message signatures
// with `http-message-signatures` (it rebuilds the signature base itself) and Ed25519 with
// `@noble/ed25519`. Reads a JSON request on standard input, writes verdicts as JSON.
//
//   {"http": [{public_key, method, path, authorization, body, content_digest,
//              signature_input, signature}],
//    "verify": [{public_key_hex, message_hex, signature_hex}],
//    "sign": [{seed_hex, message_hex}]}
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";

import * as ed from "@noble/ed25519";
import { httpbis } from "http-message-signatures";

const fromB64url = (text) => Buffer.from(text, "base64url");
const hex = (bytes) => Buffer.from(bytes).toString("hex");

async function checkHttp(c) {
  const digest = "sha-256=:" + createHash("sha256").update(c.body, "utf8").digest("base64") + ":";
  if (digest !== c.content_digest) {
    return false;
  }
  const publicKey = fromB64url(c.public_key);
  const message = {
    method: c.method,
    url: "https://service.invalid" + c.path,
    headers: {
      authorization: c.authorization,
      "content-digest": c.content_digest,
      "signature-input": c.signature_input,
      signature: c.signature,
    },
  };
  const verdict = await httpbis.verifyMessage({
    tolerance: 60,
    requiredFields: ["@method", "@path", "authorization", "content-digest"],
    keyLookup: async (params) => ({
      id: params.keyid,
      algs: ["ed25519"],
      verify: async (data, signature) => ed.verifyAsync(signature, data, publicKey),
    }),
  }, message);
  return verdict === true;
}

const request = JSON.parse(readFileSync(0, "utf8"));
const answer = {
  http: await Promise.all((request.http ?? []).map((c) => checkHttp(c).catch(() => false))),
  verify: await Promise.all((request.verify ?? []).map((c) =>
    ed.verifyAsync(Buffer.from(c.signature_hex, "hex"), Buffer.from(c.message_hex, "hex"),
                   Buffer.from(c.public_key_hex, "hex")).catch(() => false))),
  sign: await Promise.all((request.sign ?? []).map(async (c) => {
    const seed = Buffer.from(c.seed_hex, "hex");
    return {
      public_key_hex: hex(await ed.getPublicKeyAsync(seed)),
      signature_hex: hex(await ed.signAsync(Buffer.from(c.message_hex, "hex"), seed)),
    };
  })),
};
process.stdout.write(JSON.stringify(answer));
