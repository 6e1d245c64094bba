// Starts build/tests/node_meter_harness (a metering proxy with an end-to-end key in
// front of the fake llama-server, and the fake receipt ledger) for one test, and reads
// the ledger's records back.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import path from "node:path";

import { testsDir } from "./e2e_frames.mjs";

export async function startNode(t, content) {
  const child = spawn(path.join(testsDir, "node_meter_harness"), [content], { stdio: ["pipe", "pipe", "inherit"] });
  t.after(() => child.stdin.end());
  const lines = createInterface({ input: child.stdout });
  return await new Promise((resolve, reject) => {
    child.on("exit", (code) => reject(new Error(`node_meter_harness exited with ${code}`)));
    lines.once("line", (line) => resolve(JSON.parse(line)));
  });
}

// The ledger's record of requestId, waiting (bounded) until the receipt has arrived.
export async function ledgerRecord(node, requestId) {
  for (let i = 0; i < 500; i++) {
    const page = await (await fetch(`${node.ledger}/v1/records`)).json();
    const rec = page.records.find((r) => r.request_id === requestId);
    if (rec) return rec;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`no receipt for ${requestId}`);
}
