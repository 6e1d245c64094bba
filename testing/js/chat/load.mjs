// Loads the chat page's plain scripts into this Node process as the page does (each
// installs one global) and returns that global.
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const here = path.dirname(fileURLToPath(import.meta.url));
export const chatDir = path.resolve(process.env.DV_SOURCE_DIR ?? path.join(here, "../../.."), "client/ui/chat");

export function load(file, name) {
  // The helpers the page loads before its other scripts.
  if (!globalThis.VelDom) vm.runInThisContext(readFileSync(path.join(chatDir, "..", "dom.js"), "utf8"), { filename: "dom.js" });
  vm.runInThisContext(readFileSync(path.join(chatDir, file), "utf8"), { filename: file });
  return globalThis[name];
}
