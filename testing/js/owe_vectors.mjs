// Writes known-answer files for sealed model files (".owe") and wrapped data keys, from
// the format alone and Node's own AES-256-GCM, so the C++ code is checked against an
// independent implementation:
//
//   node testing/js/owe_vectors.mjs artifact/testdata/owe
//
// A sealed file is a 15-byte header ("OWE1", the plaintext chunk size as big-endian
// uint32, a 7-byte nonce prefix) followed by chunks: each the AES-256-GCM ciphertext of
// one chunk of plaintext (the last may be short; an empty plaintext is one empty chunk)
// followed by its 16-byte tag. Chunk i's nonce is the prefix, i as big-endian uint32, and
// 1 for the last chunk or 0 otherwise; every chunk's associated data is the header.
// A wrapped data key is a 12-byte nonce followed by AES-256-GCM of the data key under the
// master key with "dek:" + model name as associated data.
//
// Plaintext byte j of every case is (j * 131 + 7) mod 256. Files up to 64 KiB are
// written whole; larger ones are given by their SHA-256 only.
import { createCipheriv, createHash } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";

const out = process.argv[2];
if (!out) {
  console.error("usage: node owe_vectors.mjs OUT_DIR");
  process.exit(2);
}
mkdirSync(out, { recursive: true });

const hex = (b) => Buffer.from(b).toString("hex");
const plaintext = (n) => {
  const b = Buffer.alloc(n);
  for (let j = 0; j < n; j++) b[j] = (j * 131 + 7) % 256;
  return b;
};
// A fixed byte string of length n that differs with seed.
const fixed = (seed, n) => {
  const b = Buffer.alloc(n);
  for (let j = 0; j < n; j++) b[j] = (seed * 37 + j * 11 + 1) % 256;
  return b;
};

function seal(key, prefix, chunkSize, plain) {
  const header = Buffer.alloc(15);
  header.write("OWE1", 0, "ascii");
  header.writeUInt32BE(chunkSize, 4);
  prefix.copy(header, 8);
  const parts = [header];
  const chunks = Math.max(1, Math.ceil(plain.length / chunkSize));
  for (let i = 0; i < chunks; i++) {
    const nonce = Buffer.alloc(12);
    prefix.copy(nonce, 0);
    nonce.writeUInt32BE(i, 7);
    nonce[11] = i === chunks - 1 ? 1 : 0;
    const c = createCipheriv("aes-256-gcm", key, nonce);
    c.setAAD(header);
    parts.push(c.update(plain.subarray(i * chunkSize, (i + 1) * chunkSize)), c.final(), c.getAuthTag());
  }
  return Buffer.concat(parts);
}

const MiB4 = 4 * 1024 * 1024;
const cases = [
  ["empty", MiB4, 0],
  ["one_byte", MiB4, 1],
  ["short", MiB4, 1000],
  ["chunk_minus_one", 64, 63],
  ["one_chunk", 64, 64],
  ["chunk_plus_one", 64, 65],
  ["two_chunks", 64, 128],
  ["three_chunks_short_last", 64, 129],
  ["one_byte_chunks", 1, 3],
  ["full_chunk", MiB4, MiB4],
  ["full_chunk_plus_one", MiB4, MiB4 + 1],
];
const key = fixed(1, 32);
const vectors = { key: hex(key), plaintext: "byte j is (j * 131 + 7) mod 256", files: [] };
cases.forEach(([name, chunkSize, size], i) => {
  const prefix = fixed(100 + i, 7);
  const sealed = seal(key, prefix, chunkSize, plaintext(size));
  const entry = {
    name,
    chunk_size: chunkSize,
    plain_size: size,
    nonce_prefix: hex(prefix),
    sealed_size: sealed.length,
    sealed_sha256: createHash("sha256").update(sealed).digest("hex"),
  };
  if (sealed.length <= 65536) {
    entry.file = `${name}.owe`;
    writeFileSync(path.join(out, entry.file), sealed);
  }
  vectors.files.push(entry);
});

const master = fixed(2, 32);
vectors.wrapped = [
  ["llama-3-8b-instruct-q4", fixed(3, 32), fixed(4, 12)],
  ["", fixed(5, 32), fixed(6, 12)],
  ["modèle/ü", fixed(7, 32), fixed(8, 12)],
].map(([model, dek, nonce]) => {
  const c = createCipheriv("aes-256-gcm", master, nonce);
  c.setAAD(Buffer.from("dek:" + model, "utf8"));
  const wrapped = Buffer.concat([nonce, c.update(dek), c.final(), c.getAuthTag()]);
  return { model, master_key: hex(master), data_key: hex(dek), wrapped: hex(wrapped) };
});
writeFileSync(path.join(out, "vectors.json"), JSON.stringify(vectors, null, 2) + "\n");
