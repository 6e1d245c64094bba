/*
 * Measures how fast a running engine reads prompts and writes tokens by sending it HTTP requests
 * and turning the replies into a Measured. Each measurement fixes one deadline at its start and
 * hands it to every Send, so the closing "/props" request gets only the time that is left.
 * modelBencher runs one measurement on a thread of its own at the first get and publishes a
 * success through an atomic shared pointer, which get reads without waiting for the thread. A
 * failure is logged and leaves that pointer null.
 */
#include "dravok/node/models/speed.h"

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/wire/tables.h"
#include "net/client.h"
#include "net/writer.h"

namespace node {

namespace {

using namespace std::chrono_literals;

// Members in ascending key order, as the engine is sent them.
struct CompletionRequest {
  // A prompt answered from the cache leaves few tokens to read, and measureModel reports prefill
  // as 0 below 64 of them.
  bool cache_prompt = false;
  // Generation goes on past an end token, so a short answer does not drop below the 8 predicted
  // tokens measureModel requires.
  bool ignore_eos = true;
  int n_predict = 64;
  std::string prompt;
  double temperature = 0;
  BASE_JSON_FIELDS(Field("cache_prompt", &CompletionRequest::cache_prompt),
                   Field("ignore_eos", &CompletionRequest::ignore_eos),
                   Field("n_predict", &CompletionRequest::n_predict), Field("prompt", &CompletionRequest::prompt),
                   Field("temperature", &CompletionRequest::temperature));
};

struct Timings {
  int64_t prompt_n = 0;
  double prompt_per_second = 0;
  int64_t predicted_n = 0;
  double predicted_per_second = 0;
  BASE_JSON_FIELDS(Field("prompt_n", &Timings::prompt_n), Field("prompt_per_second", &Timings::prompt_per_second),
                   Field("predicted_n", &Timings::predicted_n),
                   Field("predicted_per_second", &Timings::predicted_per_second));
};
struct CompletionReply {
  Timings timings;
  BASE_JSON_FIELDS(Field("timings", &CompletionReply::timings));
};

struct EmbedRequest {
  std::string input;
  BASE_JSON_FIELDS(Field("input", &EmbedRequest::input));
};
struct EmbedUsage {
  int64_t prompt_tokens = 0;
  BASE_JSON_FIELDS(Field("prompt_tokens", &EmbedUsage::prompt_tokens));
};
struct EmbedReply {
  EmbedUsage usage;
  BASE_JSON_FIELDS(Field("usage", &EmbedReply::usage));
};

struct Props {
  int64_t total_slots = 0;
  BASE_JSON_FIELDS(Field("total_slots", &Props::total_slots));
};

// Returns a reference, so a clock given in the options must outlive the measurement.
base::Clock& ClockOf(const SpeedOptions& o) { return o.clock ? *o.clock : base::SystemClock(); }

std::string StatusLine(int status) { return base::StrCat(status, " ", net::StatusText(status)); }

// The client measurements use when none is given: no time limit of its own.
net::Transport& DefaultClient() {
  // Created once and never deleted, so no destructor can run at exit under a request still in
  // progress. The limit comes from Send, request by request.
  static net::Client* client = new net::Client(net::ClientOptions{.timeout = 0ms});
  return *client;
}

net::Transport& ClientOf(const SpeedOptions& o) { return o.client ? *o.client : DefaultClient(); }

struct Reply {
  int status = 0;
  std::string body;  // at most cap bytes; the rest is not read
};

// Sends the request with what is left until deadline as its time limit and reads at most
// cap bytes of the reply.
base::Result<Reply> Send(const SpeedOptions& o, std::stop_token stop, std::string method, std::string url,
                         std::string body, base::Time deadline, size_t cap) {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  req.stop = std::move(stop);
  // A remainder under 1 ms is cut to 0 and takes the timeout error below, so no request leaves
  // with a zero or negative limit.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ClockOf(o).Now());
  if (left <= 0ms) return base::KindErr(std::string(net::fail::kTimeout), "context deadline exceeded");
  req.timeout = left;
  Reply out;
  // Tells a stop made by the body callback apart from a real failure of Stream.
  bool capped = false;
  auto r = ClientOf(o).Stream(
      req,
      [&](const net::ClientResponse& head) {
        out.status = head.status;
        return true;
      },
      [&](std::string_view piece) {
        // Cannot underflow, since the append keeps the body at cap bytes or fewer. With a cap of
        // 10, 8 bytes held and a piece of 5, room is 2: two bytes are added and reading ends.
        size_t room = cap - out.body.size();
        out.body.append(piece.substr(0, room));
        if (piece.size() > room) {
          capped = true;
          return false;
        }
        return true;
      });
  // A reply cut at the cap still counts as a success. Its status was taken from the head, because
  // r may hold no value to read it from.
  if (!r && !capped) return base::Err(r.error());
  if (!capped) out.status = r->status;
  return out;
}

}  // namespace

// A failed request, a status other than 200 and a body that does not decode all give 0, so a
// measurement that already has its rates still succeeds.
int slots(std::stop_token stop, const std::string& base, const SpeedOptions& opts, std::optional<base::Time> deadline) {
  base::Time until = deadline.value_or(ClockOf(opts).Now() + 5min);
  auto r = Send(opts, std::move(stop), "GET", base + "/props", "", until, 4 << 20);
  if (!r || r->status != 200) return 0;
  auto p = base::json::Decode<Props>(r->body);
  if (!p) return 0;
  return static_cast<int>(p->total_slots);
}

base::Result<Measured> measureModel(std::stop_token stop, const std::string& base, const SpeedOptions& opts) {
  // Shared by both requests: a completion that took 4 minutes leaves 1 minute for "/props".
  base::Time deadline = ClockOf(opts).Now() + 5min;
  CompletionRequest creq;
  creq.prompt = wire::BenchPrompt();
  std::string body = BASE_TRY(base::json::Encode(creq));
  auto r = BASE_TRY(Send(opts, stop, "POST", base + "/completion", std::move(body), deadline, 1 << 20));
  if (r.status != 200) return base::Err(base::StrCat("/completion: ", StatusLine(r.status)));
  auto reply = base::json::Decode<CompletionReply>(r.body);
  if (!reply) return base::Err(reply.error().Wrap("decode /completion"));
  const Timings& t = reply->timings;
  // Written as !(x > 0) so that a NaN rate is refused along with zero and negative ones.
  if (t.predicted_n < 8 || !(t.predicted_per_second > 0))
    return base::Err(base::StrCat("no usable timings (predicted ", t.predicted_n, ")"));
  Measured m;
  // With only 12 prompt tokens read the rate says little, so prefill stays 0 while decode is still
  // reported.
  m.prefill = t.prompt_n >= 64 ? t.prompt_per_second : 0;
  m.decode = t.predicted_per_second;
  m.slots = slots(stop, base, opts, deadline);
  return m;
}

base::Result<Measured> measureEmbed(std::stop_token stop, const std::string& base, const SpeedOptions& opts) {
  base::Clock& clock = ClockOf(opts);
  base::Time deadline = clock.Now() + 2min;
  std::string body = BASE_TRY(base::json::Encode(EmbedRequest{wire::BenchPrompt()}));
  double rate = 0;
  // Both rounds send the same body and the second overwrites rate, so the first serves as a
  // warm-up. An error in either one ends the measurement.
  for (int round = 0; round < 2; ++round) {
    base::Time start = clock.Now();
    auto r = BASE_TRY(Send(opts, stop, "POST", base + "/v1/embeddings", body, deadline, 8 << 20));
    if (r.status != 200) return base::Err(base::StrCat("/v1/embeddings: ", StatusLine(r.status)));
    auto reply = base::json::Decode<EmbedReply>(r.body);
    if (!reply) return base::Err(reply.error().Wrap("decode /v1/embeddings"));
    int64_t tokens = reply->usage.prompt_tokens;
    if (tokens < 64) return base::Err(base::StrCat("no usable timing (", tokens, " tokens)"));
    // The time covers the whole request: 500 tokens in 0.25 s give 2000 per second. A clock that
    // did not move gives 0 instead of a division by zero.
    double seconds = std::chrono::duration<double>(clock.Now() - start).count();
    rate = seconds > 0 ? static_cast<double>(tokens) / seconds : 0;
  }
  Measured m;
  m.prefill = rate;
  m.decode = rate;
  m.slots = slots(stop, base, opts, deadline);
  return m;
}

modelBencher::modelBencher(SpeedOptions opts) : opts_(opts) {
  if (!opts_.client) {
    // Also stored in opts_, so the measuring functions use this client and do not reach
    // DefaultClient.
    own_client_ = std::make_unique<net::Client>(net::ClientOptions{.timeout = 0ms});
    opts_.client = own_client_.get();
  }
}

// The thread uses opts_ and result_ through this, so it must end before the members go. If get was
// never called there is no thread to join.
modelBencher::~modelBencher() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

std::optional<wire::ModelBench> modelBencher::get(std::stop_token stop, const std::string& base,
                                                  const std::string& model, bool embed) {
  bool expected = false;
  // Just one caller wins the exchange, even when several arrive at once. started_ is never reset,
  // so a failed measurement is not repeated.
  if (started_.compare_exchange_strong(expected, true)) {
    task_ = std::jthread([this, stop, base, model, embed](std::stop_token own) {
      // Joins the caller's token and the thread's own into the single token a measurement takes.
      // src is declared first, so both callbacks are gone before it is destroyed.
      std::stop_source src;
      std::stop_callback on_caller(stop, [&] { src.request_stop(); });
      std::stop_callback on_owner(own, [&] { src.request_stop(); });
      auto r = embed ? measureEmbed(src.get_token(), base, opts_) : measureModel(src.get_token(), base, opts_);
      if (!r) {
        base::log::Warn("model benchmark", {{"model", model}, {"err", r.error()}});
        return;
      }
      base::log::Info("model benchmark", {{"model", model},
                                          {"prefill_tok_s", r->prefill},
                                          {"decode_tok_s", r->decode},
                                          {"slots", static_cast<int64_t>(r->slots)}});
      result_.store(std::make_shared<const wire::ModelBench>(wire::ModelBench{r->prefill, r->decode, r->slots}));
    });
  }
  auto r = result_.load();
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace node
