"""Independent check of the private-link signatures, written from the RFCs alone.

Reads a JSON request file (argv[1]) and prints a JSON answer on stdout:
  "http":         requests with their signed fields -> true/false (digest, base, Ed25519)
  "channel":      channel-auth signatures to verify -> true/false
  "sign_channel": channel-auth texts to sign with a seed -> standard base64 signature
  "sas":          pairing inputs -> "NNN-NNN"
Run with /usr/bin/python3 (Debian's python3-cryptography).
"""

import base64
import hashlib
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

SAS_LABEL = "quillmere-private-link-sas-v1"
CHANNEL_AUTH_LABEL = "quillmere-private-link-auth-v1"


def public_key(text):
    raw = base64.urlsafe_b64decode(text + "=")
    assert len(raw) == 32
    return Ed25519PublicKey.from_public_bytes(raw)


def verifies(key, signature, message):
    try:
        key.verify(signature, message)
        return True
    except InvalidSignature:
        return False


def canonical_fingerprint(text):
    alg, _, rest = text.strip().partition(" ")
    assert alg.lower() == "sha-256"
    pieces = rest.strip().split(":")
    assert len(pieces) == 32 and all(len(p) == 2 for p in pieces)
    return "sha-256 " + ":".join(p.upper() for p in pieces)


def check_http(case):
    # RFC 9530 §2: the digest is recomputed from the body, not copied.
    digest = "sha-256=:" + base64.b64encode(hashlib.sha256(case["body"].encode()).digest()).decode() + ":"
    if digest != case["content_digest"]:
        return False
    label, _, params = case["signature_input"].partition("=")
    if label != "sig1" or not params.startswith('("@method" "@path" "authorization" "content-digest");'):
        return False
    # RFC 9421 §2.5: one line per covered component, then the parameters.
    lines = [
        '"@method": ' + case["method"].upper(),
        '"@path": ' + case["path"],
        '"authorization": ' + case["authorization"].strip(),
        '"content-digest": ' + digest,
        '"@signature-params": ' + params,
    ]
    sig_label, _, value = case["signature"].partition("=")
    if sig_label != "sig1" or not (value.startswith(":") and value.endswith(":")):
        return False
    signature = base64.b64decode(value[1:-1], validate=True)
    return verifies(public_key(case["public_key"]), signature, "\n".join(lines).encode())


def channel_text(case):
    return "\n".join([
        CHANNEL_AUTH_LABEL, "1", case["link_id"], case["project"], case["signer_device_id"],
        case["other_device_id"], canonical_fingerprint(case["signer_fingerprint"]),
        canonical_fingerprint(case["other_fingerprint"]), case["role"], case["nonce"],
    ]).encode()


def check_channel(case):
    signature = base64.b64decode(case["signature"], validate=True)
    return verifies(public_key(case["public_key"]), signature, channel_text(case))


def sign_channel(case):
    key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(case["seed"]))
    return base64.b64encode(key.sign(channel_text(case))).decode()


def sas(case):
    pairs = sorted([
        (case["local_device_id"].encode(), case["local_public_key"].encode()),
        (case["peer_device_id"].encode(), case["peer_public_key"].encode()),
    ])
    text = b"\n".join([
        SAS_LABEL.encode(), b"1", case["enterprise"].encode(), case["user"].encode(),
        case["project"].encode(), case["pair_id"].encode(), pairs[0][0], pairs[0][1],
        pairs[1][0], pairs[1][1],
    ])
    n = int.from_bytes(hashlib.sha256(text).digest()[:4], "big") % 1000000
    return "%03d-%03d" % (n // 1000, n % 1000)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        request = json.load(f)
    answer = {
        "http": [check_http(c) for c in request.get("http", [])],
        "channel": [check_channel(c) for c in request.get("channel", [])],
        "sign_channel": [sign_channel(c) for c in request.get("sign_channel", [])],
        "sas": [sas(c) for c in request.get("sas", [])],
    }
    json.dump(answer, sys.stdout)


if __name__ == "__main__":
    main()
