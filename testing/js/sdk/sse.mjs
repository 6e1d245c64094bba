// Scripted OpenAI-style upstream answers for the fake platform's chat route: a whole
// JSON answer or an event stream, each for one request.
export function sseBody(chunks) {
  return chunks.map((c) => `data: ${JSON.stringify(c)}\n\n`).join("") + "data: [DONE]\n\n";
}

export const delta = (d, finish) => ({ choices: [{ index: 0, delta: d, finish_reason: finish ?? null }] });
export const toolPiece = (index, id, name, args) =>
  delta({ tool_calls: [{ index, ...(id ? { id } : {}), function: { ...(name ? { name } : {}), arguments: args } }] });
export const usage = (p, c) => ({ choices: [], usage: { prompt_tokens: p, completion_tokens: c } });

// The next chat request gets this stream.
export function streamOnce(platform, chunks) {
  return platform.setup({
    faults: {
      "POST /v1/chat/completions": { status: 200, body: sseBody(chunks), content_type: "text/event-stream", times: 1 },
    },
  });
}

// The next chat request gets this whole answer.
export function answerOnce(platform, message, finish, u = { prompt_tokens: 3, completion_tokens: 2 }) {
  return platform.setup({
    faults: {
      "POST /v1/chat/completions": {
        status: 200,
        body: JSON.stringify({ choices: [{ index: 0, message, finish_reason: finish }], usage: u }),
        times: 1,
      },
    },
  });
}

// The next chat request gets these chunks, then the connection breaks off: no [DONE] and
// no end of the body.
export function cutStreamOnce(platform, chunks) {
  const body = chunks.map((c) => `data: ${JSON.stringify(c)}\n\n`).join("");
  return platform.setup({
    faults: {
      "POST /v1/chat/completions": { status: 200, body, content_type: "text/event-stream", cut: true, times: 1 },
    },
  });
}
