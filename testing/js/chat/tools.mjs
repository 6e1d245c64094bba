// The C++ helper programs the chat page's security tests drive (build/tests/e2e_tool and
// attest_tool): one JSON command per line, one JSON answer per line.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import path from "node:path";

import { testsDir } from "../e2e_frames.mjs";

// t: the test that owns the process (killed after it), or null (call .kill()).
export function startTool(t, name) {
  const child = spawn(path.join(testsDir, name), [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (line) => waiting.shift()?.(JSON.parse(line)));
  if (t && t.after) t.after(() => child.kill());
  const call = (cmd) =>
    new Promise((resolve, reject) => {
      waiting.push((r) => (r.error ? reject(new Error(r.error)) : resolve(r)));
      child.stdin.write(JSON.stringify(cmd) + "\n");
    });
  call.kill = () => child.kill();
  return call;
}

// Deterministic Ed25519 seeds for test verifiers.
export const seed = (n) => n.toString(16).padStart(2, "0").repeat(32);
