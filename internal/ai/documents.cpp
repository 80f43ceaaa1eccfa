// Document analysis: the hooks that queue it, the job that asks the model
// for a document's type, summary and facts (shortening the text while the
// model says it is too long), the clean-up of the summary, the backfill and
// the mock's fixed analysis.
#include <strings.h>

#include <boost/json.hpp>

#include "ai/internal.hpp"
#include "base/encoding.hpp"
#include "jobs/jobs.hpp"
#include "text/text.hpp"

namespace velmo::ai {

namespace {

constexpr std::int64_t kFirstLimit = 60'000;
constexpr std::int64_t kFloor = 2'000;
constexpr int kSummaryCap = 20'000;
constexpr int kSummaryBackfillBatch = 500;
constexpr auto kSummaryTimeout = std::chrono::seconds(300);

const Task& summariesTask() { return *findTask("document_summaries"); }

// The `other` type when the registry gives none.
const std::vector<DocType>& typesOf(const DocumentStore& d) {
  static const std::vector<DocType> other = {{.Key = "other", .Label = "Other", .Description = "anything else"}};
  return d.Types.empty() ? other : d.Types;
}

const DocType& typeOf(const DocumentStore& d, std::string_view key) {
  const auto& types = typesOf(d);
  for (const auto& t : types)
    if (t.Key == key) return t;
  for (const auto& t : types)
    if (t.Key == "other") return t;
  return types.back();
}

boost::json::object normalise(const DocumentStore& d, const std::vector<DocField>& fields,
                              const boost::json::object& reply, std::string_view currency, bool monthFirst) {
  if (!d.Normalise) return {};
  return d.Normalise(fields, reply, currency, monthFirst);
}

// The currency of `total`, else `amount_due`, when the reply writes one,
// else the owner's.
std::string documentCurrency(const DocumentStore& d, const boost::json::object& reply, const reader& rd) {
  for (std::string_view key : {"total", "amount_due"}) {
    const auto* v = reply.if_contains(key);
    if (!v || !v->is_object()) continue;
    const auto* c = v->as_object().if_contains("currency");
    if (!c || !c->is_string() || c->as_string().empty()) continue;
    DocField money{.Key = std::string(key), .Kind = "money"};
    auto got = normalise(d, {money}, boost::json::object{{key, *v}}, "", rd.locale.MonthFirst);
    if (const auto* m = got.if_contains(key); m && m->is_object())
      if (const auto* cur = m->as_object().if_contains("currency"); cur && cur->is_string())
        return std::string(cur->as_string());
  }
  return rd.locale.Currency;
}

std::string plainText(const boost::json::value* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return std::string(v->as_string());
  return boost::json::serialize(*v);
}

// One analysis: the prompt and its limit are shared by both requests, so a
// shortening made for the first also holds for the second.
struct analysis {
  Service& s;
  const provider& p;
  const model& m;
  const setting& st;
  const DocSource& src;
  const reader& rd;
  std::int64_t limit = kFirstLimit;
  docPrompt prompt;

  void build() { prompt = documentPrompt(limit, true, src, rd); }

  Result<std::string> askShorter(const Context& ctx, Chat req, bool reasked) {
    for (;;) {
      auto reply = s.chat(ctx, p, m, req);
      if (reply || !tooLong(reply.error())) return reply;
      if (limit <= kFloor)
        return Fail(ProviderFailure(
            "The document is too long for the model, even a page of it: give the model a longer context length"));
      limit = std::max<std::int64_t>(std::min<std::int64_t>(std::int64_t(RuneCount(src.Body)), limit) / 2, kFloor);
      build();
      req.Prompt = prompt.text;
      if (reasked) req.Prompt += "\n\n" + std::string(kReask);
    }
  }

  Result<boost::json::object> askJSON(const Context& ctx, const std::string& system) {
    Chat req{.Prompt = prompt.text, .System = system, .Timeout = kSummaryTimeout};
    applySetting(req, summariesTask(), st);
    auto parse = [this](std::string_view reply) {
      return s.Docs.ParseObject ? s.Docs.ParseObject(reply) : parseObject(reply);
    };
    auto reply = TRY(askShorter(ctx, req, false));
    if (auto o = parse(reply)) return std::move(*o);
    req.Prompt = prompt.text + "\n\n" + std::string(kReask);
    reply = TRY(askShorter(ctx, req, true));
    if (auto o = parse(reply)) return std::move(*o);
    return Fail(ProviderFailure(std::string(kNotJSON)));
  }

  Result<DocAnalysis> run(const Context& ctx) {
    const DocumentStore& d = s.Docs;
    build();
    auto reply = TRY(askJSON(ctx, s.documentSystem()));
    std::string key;
    if (const auto* t = reply.if_contains("type"); t && t->is_string())
      key = text::LowerASCII(text::TrimSpace(std::string_view(t->as_string())));
    const DocType& type = typeOf(d, key);
    std::string currency = documentCurrency(d, reply, rd);
    const auto* raw = reply.if_contains("summary");
    std::string summary = CleanSummary(plainText(raw));
    const auto& common = d.Common;
    DocAnalysis out{.Type = type.Key, .TypeVersion = type.Version, .Summary = summary};
    out.Facts = normalise(d, common, reply, currency, rd.locale.MonthFirst);
    if (!raw || raw->is_null() || summary.empty()) return Fail(ProviderFailure("The model didn't write a summary"));
    if (!type.Fields.empty()) {
      auto fields = TRY(askJSON(ctx, fieldsInstructions(type)));
      out.Fields = normalise(d, type.Fields, fields, currency, rd.locale.MonthFirst);
    }
    out.Model = m.name;
    out.TextDigest = src.Digest;
    out.PagesAnalysed = prompt.pagesSent;
    return out;
  }
};

// The length of a Markdown "[text](target)" at s[i] (i at "["), 0 when none;
// the text in *label.
std::size_t markdownLink(std::string_view s, std::size_t i, std::string_view* label) {
  std::size_t close = s.find(']', i + 1);
  if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != '(') return 0;
  std::size_t end = s.find(')', close + 2);
  if (end == std::string_view::npos) return 0;
  *label = s.substr(i + 1, close - i - 1);
  return end + 1 - i;
}

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Drops controls below U+0100 but tab and line feed, and the direction
// marks, embeddings and isolates.
std::string withoutControls(std::string_view s, bool keepLines) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = Utf8Len(s, i, &cp);
    if (n == 0) n = 1, cp = 0xFFFD;
    bool control = (cp < 0x20 && !(keepLines && (cp == '\t' || cp == '\n'))) || (cp >= 0x7F && cp <= 0x9F);
    bool bidi = cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
    if (!control && !bidi) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = Utf8Len(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string withoutLinksAndTags(std::string_view s) {
  // Images by their alt text, then links by their text.
  std::string linked;
  linked.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::string_view label;
    if (s[i] == '!' && i + 1 < s.size() && s[i + 1] == '[')
      if (std::size_t n = markdownLink(s, i + 1, &label)) {
        linked.append(label);
        i += n + 1;
        continue;
      }
    if (s[i] == '[')
      if (std::size_t n = markdownLink(s, i, &label)) {
        linked.append(label);
        i += n;
        continue;
      }
    linked += s[i++];
  }
  // "<", an optional "/", a letter and anything up to the next ">".
  std::string out;
  out.reserve(linked.size());
  for (std::size_t i = 0; i < linked.size();) {
    if (linked[i] == '<') {
      std::size_t j = i + 1;
      if (j < linked.size() && linked[j] == '/') ++j;
      if (j < linked.size() && asciiLetter(linked[j]))
        if (std::size_t close = linked.find('>', j); close != std::string::npos) {
          i = close + 1;
          continue;
        }
    }
    out += linked[i++];
  }
  return out;
}

std::string CleanSummary(std::string_view in) {
  std::string s = validUTF8(in);
  std::string lf;
  lf.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) lf += s[i];
  std::string t(text::TrimSpace(withoutThinking(lf)));
  // One fenced code block: keep its content.
  if (t.starts_with("```") && t.size() >= 7 && t.ends_with("\n```")) {
    std::size_t i = 3;
    while (i < t.size() && t[i] >= 'a' && t[i] <= 'z') ++i;
    if (i < t.size() && t[i] == '\n' && i + 1 <= t.size() - 4) {
      std::string_view content = std::string_view(t).substr(i + 1, t.size() - 4 - (i + 1));
      if (content.find("```") == std::string_view::npos) t = std::string(content);
    }
  }
  std::string out = withoutControls(withoutLinksAndTags(t), true);
  if (out == "<nil>") return "";
  return text::Cap(text::TrimSpace(out), kSummaryCap);
}

bool tooLong(const Error& err) {
  const auto* pe = AsProviderError(err);
  if (!pe) return false;
  std::string m = text::LowerASCII(pe->Message);
  for (std::string_view w : {"context length", "context_length", "context window", "context size", "maximum context",
                             "prompt is too long", "too many tokens", "tokens to keep", "n_ctx", "exceeds the context",
                             "input is too long", "http 413"})
    if (m.find(w) != std::string::npos) return true;
  return false;
}

// ---------------------------------------------------------------- the road

void Service::FollowDocuments(hooks::ID& textReady, hooks::ID& imageReadHooks) {
  textReady.Add([this](const db::Tx& tx, const std::string& id) { return documentText(tx, id); });
  imageReadHooks.Add([this](const db::Tx& tx, const std::string& id) { return imageRead(tx, id); });
}

const std::string& Service::documentSystem() {
  std::call_once(docSystemOnce_, [this] { docSystem_ = documentSystemPrompt(Docs.Common, typesOf(Docs)); });
  return docSystem_;
}

Status Service::documentText(const db::Tx& tx, const std::string& id) {
  auto tm = TRY(taskModel(tx, summariesTask()));
  if (!tm.m) return {};
  TRY(queueAnalysis(tx, id));
  return {};
}

Result<bool> Service::queueAnalysis(const db::Tx& tx, const std::string& id) {
  if (!Docs.QueueAnalysis) return false;
  if (!TRY(Docs.QueueAnalysis(tx, id))) return false;
  TRY(jobs::Enqueue(tx, "analyse_document", AnalyseArgs{id, 0}, jobs::At(tx.Now()), jobs::Unique(analyseKey(id)),
                    jobs::Sooner()));
  return true;
}

Status Service::analyseDocument(const Context& ctx, const std::string& id) {
  std::optional<std::int64_t> stamp;
  std::optional<DocSource> src;
  std::optional<taskModelResult> tm;
  reader rd;
  provider p;
  TRY(DB->Write(ctx, [&](db::Tx& tx) -> Status {
    if (!Docs.PendingRequest) return {};
    stamp = TRY(Docs.PendingRequest(tx, id));
    if (!stamp) return {};
    if (Docs.ForAnalysis) src = TRY(Docs.ForAnalysis(tx, id));
    if (src) {
      tm = TRY(taskModel(tx, summariesTask()));
      if (tm->m) {
        rd = TRY(loadReader(tx, *this));
        p = TRY(loadProvider(tx, *Sealer, tm->m->providerID));
      }
    }
    if (!src || !tm->m) {
      if (Docs.CancelAnalysis) TRY(Docs.CancelAnalysis(tx, id));
      stamp.reset();
    }
    return {};
  }));
  if (!stamp) return {};
  analysis run{*this, p, *tm->m, tm->s, *src, rd};
  auto got = run.run(ctx);
  if (!got) {
    const auto* pe = AsProviderError(got.error());
    if (!pe) return Fail(got.error());
    std::string reason = Reason(pe->Message, p.name, !p.key.empty());
    return DB->Write(WithoutCancel(ctx), [&](db::Tx& tx) -> Status {
      if (Docs.FailAnalysis) TRY(Docs.FailAnalysis(tx, id, *stamp, reason));
      return {};
    });
  }
  return DB->Write(WithoutCancel(ctx), [&](db::Tx& tx) -> Status {
    if (Docs.ApplyAnalysis) TRY(Docs.ApplyAnalysis(tx, id, *stamp, *got));
    return {};
  });
}

Status Service::backfillDocuments(const Context& ctx) {
  if (!Docs.UnanalysedAfter) return {};
  std::string after;
  for (;;) {
    std::size_t found = 0;
    TRY(DB->Write(ctx, [&](db::Tx& tx) -> Status {
      auto ids = TRY(Docs.UnanalysedAfter(tx, after, kSummaryBackfillBatch));
      found = ids.size();
      for (const auto& id : ids) TRY(queueAnalysis(tx, id));
      if (!ids.empty()) after = ids.back();
      return {};
    }));
    if (found != std::size_t(kSummaryBackfillBatch)) return {};
  }
}

// ---------------------------------------------------------------- the mock

std::optional<std::string> Service::mockAnalysis(const Chat& c) {
  auto gbp = [](double amount) { return boost::json::object{{"amount", amount}, {"currency", "GBP"}}; };
  constexpr std::string_view employer = "Harbour Lane Logistics Ltd";
  if (c.System == documentSystem()) {
    return boost::json::serialize(boost::json::object{
        {"type", "payslip"},
        {"summary",
         "Your payslip from Harbour Lane Logistics for September 2026.\n\n- Gross pay **\u00A33,000.00**\n- Net pay "
         "**\u00A32,310.45**"},
        {"issuer", employer},
        {"document_date", "2026-09-30"},
        {"period_start", "2026-09-01"},
        {"period_end", "2026-09-30"},
        {"total", gbp(2310.45)},
        {"amount_due", nullptr},
        {"due_date", nullptr},
        {"reference", "Staff no. 40817"},
    });
  }
  for (const auto& t : typesOf(Docs))
    if (t.Key == "payslip" && c.System == fieldsInstructions(t))
      return boost::json::serialize(boost::json::object{
          {"employer", employer},
          {"pay_date", "2026-09-30"},
          {"tax_code", "1257L"},
          {"gross_pay", gbp(3000)},
          {"income_tax", gbp(389.4)},
          {"national_insurance", gbp(150.15)},
          {"pension", gbp(150)},
          {"net_pay", gbp(2310.45)},
          {"other_deductions", boost::json::array()},
      });
  return std::nullopt;
}

}  // namespace velmo::ai
