#!/usr/bin/env python3
"""Writes receipts.json: receipts, their canonical bytes written out by hand, and
Ed25519 signatures made by the openssl command line tool (independent of our code).

Key: the secret key of test 1 of RFC 8032, section 7.1."""
import base64, json, subprocess, tempfile, os

SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
PUB = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
H0 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
H1 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
NODE = "0123456789abcdef0123456789abcdef"
GW = "fedcba9876543210fedcba9876543210"

def base(**kw):
    r = {"request_id": "req-0001", "request_hash": H0, "response_hash": H1, "model": "llama-3-8b",
         "engine": "llama.cpp", "data_class": "public", "node_id": NODE, "gateway_id": GW,
         "attestation": "", "proof_hash": "", "input_tokens": 0, "output_tokens": 0, "tenant": ""}
    r.update(kw)
    return r

vectors = [
    {"name": "no optional members, zero counts",
     "receipt": base(), "time_input": "2024-01-02T03:04:05Z",
     "canonical": '{"request_id":"req-0001","request_hash":"' + H0 + '","response_hash":"' + H1 +
                  '","model":"llama-3-8b","engine":"llama.cpp","data_class":"public","node_id":"' + NODE +
                  '","gateway_id":"' + GW + '","input_tokens":0,"output_tokens":0,"time":"2024-01-02T03:04:05Z"}'},
    {"name": "every optional member, offset time with a fraction",
     "receipt": base(request_id="req-0002", attestation="att-ref-1", proof_hash="cafe", tenant="acme",
                     input_tokens=12, output_tokens=345, data_class="confidential"),
     "time_input": "2024-07-01T01:59:59.500+02:00",
     "canonical": '{"request_id":"req-0002","request_hash":"' + H0 + '","response_hash":"' + H1 +
                  '","model":"llama-3-8b","engine":"llama.cpp","data_class":"confidential","node_id":"' + NODE +
                  '","gateway_id":"' + GW + '","attestation":"att-ref-1","proof_hash":"cafe","input_tokens":12,'
                  '"output_tokens":345,"time":"2024-06-30T23:59:59.5Z","tenant":"acme"}'},
    {"name": "escapes, nanoseconds, negative offset",
     "receipt": base(request_id="req-0003", model="a<b>&c\u2028x\u2029", engine='eng "q" \\ /\n\t\x01',
                     data_class="internal", tenant="t\u00e9nant", input_tokens=9223372036854775807,
                     output_tokens=1),
     "time_input": "2023-12-31T20:00:00.123456789-05:00",
     "canonical": '{"request_id":"req-0003","request_hash":"' + H0 + '","response_hash":"' + H1 +
                  '","model":"a\\u003cb\\u003e\\u0026c\\u2028x\\u2029","engine":"eng \\"q\\" \\\\ /\\n\\t\\u0001",'
                  '"data_class":"internal","node_id":"' + NODE + '","gateway_id":"' + GW +
                  '","input_tokens":9223372036854775807,"output_tokens":1,'
                  '"time":"2024-01-01T01:00:00.123456789Z","tenant":"t\u00e9nant"}'},
    # Observe replaces invalid bytes by U+FFFD before signing, so the signed text is the
    # text a verifier decodes from the JSON and encodes again.
    {"name": "invalid UTF-8 replaced",
     "receipt": base(request_id="req-0004"), "gateway_id_hex": "6777ff",
     "time_input": "2024-02-29T12:00:00.000001Z",
     "canonical": '{"request_id":"req-0004","request_hash":"' + H0 + '","response_hash":"' + H1 +
                  '","model":"llama-3-8b","engine":"llama.cpp","data_class":"public","node_id":"' + NODE +
                  '","gateway_id":"gw\ufffd","input_tokens":0,"output_tokens":0,"time":"2024-02-29T12:00:00.000001Z"}'},
    {"name": "all empty, zero time",
     "receipt": {k: ("" if isinstance(v, str) else 0) for k, v in base().items()},
     "time_input": "0001-01-01T00:00:00Z",
     "canonical": '{"request_id":"","request_hash":"","response_hash":"","model":"","engine":"","data_class":"",'
                  '"node_id":"","gateway_id":"","input_tokens":0,"output_tokens":0,"time":"0001-01-01T00:00:00Z"}'},
]

der = bytes.fromhex("302e020100300506032b657004220420" + SEED)
pem = "-----BEGIN PRIVATE KEY-----\n" + base64.b64encode(der).decode() + "\n-----END PRIVATE KEY-----\n"
with tempfile.TemporaryDirectory() as d:
    kp = os.path.join(d, "k.pem")
    open(kp, "w").write(pem)
    for v in vectors:
        mp = os.path.join(d, "m")
        open(mp, "wb").write(v["canonical"].encode())
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", kp, "-in", mp],
                             check=True, capture_output=True).stdout
        v["signature_hex"] = sig.hex()

out = {"source": "written by make_vectors.py beside this file; canonical bytes by hand, signatures by openssl pkeyutl",
       "key_seed_hex": SEED, "public_key_hex": PUB, "vectors": vectors}
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "receipts.json"), "w") as f:
    json.dump(out, f, ensure_ascii=False, indent=1)
    f.write("\n")
