// The facts and fact labels operations.
#include "facts/handlers.hpp"

#include "api/answer.hpp"
#include "api/decode.hpp"
#include "api/models/facts.gen.hpp"
#include "facts/internal.hpp"
#include "listing/listing.hpp"

namespace velmo::facts {

namespace {

// Refuses a body that sets none of the three fields. A field sent as null still counts as set,
// because applyLabel reads a null icon as a request to clear it.
Result<labelInput> decodeLabel(http::Request& r) {
  labelInput in;
  TRY(api::Decode(r, "fact_label", in));
  if (!in.name.Set && !in.icon.Set && !in.position.Set) return Fail(api::ParamError("fact_label", "is missing or invalid"));
  return in;
}

// At least one of label_id, label and text must be set. A person_id on its own isn't enough, and
// create is what checks that one is there and exists.
Result<input> decode(http::Request& r) {
  input in;
  TRY(api::Decode(r, "fact", in));
  if (!in.label_id.Set && !in.label.Set && !in.text.Set) return Fail(api::ParamError("fact", "is missing or invalid"));
  return in;
}

// Reads one label back through LabelsJSON, so single answers have the same shape as list rows.
// LabelsJSON skips unknown ids instead of failing, so an empty result is what becomes NotFound
// here.
Result<api::FactLabelResponse> oneLabel(const db::Tx& tx, const std::string& id) {
  auto found = TRY(LabelsJSON(tx, {id}));
  if (found.empty()) return Fail(api::NotFound());
  return api::FactLabelResponse{std::move(found.front())};
}

// Like oneLabel, but JSON reads facts without looking at their person. A caller that must hide
// facts of deleted people has to check that first, as GetFact does.
Result<api::FactResponse> oneFact(const db::Tx& tx, const std::string& id) {
  auto found = TRY(JSON(tx, {id}));
  if (found.empty()) return Fail(api::NotFound());
  return api::FactResponse{std::move(found.front())};
}

struct counts {
  std::vector<api::FactLabelCount> data;
};
BOOST_DESCRIBE_STRUCT(counts, (), (data))

}  // namespace

void Handlers::ListFactLabels(W& w, R& r, api::ListFactLabelsParams p) {
  api::ListAnswer(
      w, r, *S->DB, api::SortingOf(p),
      [](const db::Tx&) -> Result<listing::Spec> { return listing::Positioned("fact_labels"); },
      [](const db::Tx& tx, const std::vector<std::string>& ids) { return LabelsJSON(tx, ids); });
}

void Handlers::CreateFactLabel(W& w, R& r, api::CreateFactLabelParams) {
  // The input is decoded before api::Create is called, so a malformed body is answered without any
  // label step being run.
  auto in = decodeLabel(r);
  if (!in) return api::Fail(w, r, in.error());
  api::Create(w, r, *S->DB, "fact_labels",
              api::Rendered([&](const db::Tx& tx) { return createLabel(tx, *in); }, oneLabel));
}

void Handlers::GetFactLabel(W& w, R& r, std::string id) {
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) { return oneLabel(tx, id); });
}

void Handlers::UpdateFactLabel(W& w, R& r, std::string id) {
  auto in = decodeLabel(r);
  if (!in) return api::Fail(w, r, in.error());
  api::Write(w, r, *S->DB, 200, api::Rendered(
                                    [&](const db::Tx& tx) -> Result<std::string> {
                                      // updateLabel gives only a status, so the lambda returns the
                                      // id itself for oneLabel to read the row as it stands after
                                      // the change.
                                      TRY(updateLabel(tx, id, *in));
                                      return id;
                                    },
                                    oneLabel));
}

void Handlers::DeleteFactLabel(W& w, R& r, std::string id) {
  // deleteLabel also deletes the facts that carry the label.
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) { return deleteLabel(tx, id); });
}

void Handlers::ListFactLabelCounts(W& w, R& r) {
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<counts> {
    counts out;
    // The inner join on people leaves out facts of deleted people, and a label without remaining
    // facts gets no row at all rather than a zero. With three facts on a label, one of them for a
    // deleted person, the count is 2.
    auto rows = TRY(tx.Query("SELECT f.label_id, count(*) FROM facts f JOIN people p ON p.id = f.person_id "
                             "WHERE p.deleted_at IS NULL GROUP BY f.label_id ORDER BY f.label_id"));
    while (TRY(rows.Next())) {
      api::FactLabelCount c;
      TRY(rows.Scan(c.fact_label_id, c.fact_count));
      out.data.push_back(std::move(c));
    }
    return out;
  });
}

void Handlers::ListFacts(W& w, R& r, api::ListFactsParams p) {
  std::optional<std::string> person = p.person_id;
  api::ListAnswer(
      w, r, *S->DB, api::SortingOf(p),
      [&](const db::Tx&) -> Result<listing::Spec> {
        // Facts of deleted people never match. The join on fact_labels is there for the label
        // order, which sorts by the label's position and not by its name.
        listing::Spec spec{.Name = "facts",
                           .From = "facts f JOIN fact_labels l ON l.id = f.label_id JOIN people p ON p.id = f.person_id",
                           .Where = {"p.deleted_at IS NULL"},
                           .Columns = {{"label", {"l.position"}},
                                       {"id", {"f.id", true}},
                                       {"created_at", {"f.created_at"}},
                                       {"updated_at", {"f.updated_at"}}},
                           .Orders = {"label", "id", "created_at", "updated_at"},
                           .Order = "id",
                           .ID = "f.id"};
        // With a person given, the list holds just that person's facts and defaults to label order
        // instead of id. The added condition has one placeholder, so exactly one argument must be
        // added with it.
        if (person) {
          spec.Where.push_back("f.person_id = ?");
          spec.Args.emplace_back(*person);
          spec.Filter = "person:" + *person;
          spec.Order = "label";
        }
        return spec;
      },
      [](const db::Tx& tx, const std::vector<std::string>& ids) { return JSON(tx, ids); });
}

void Handlers::CreateFact(W& w, R& r, api::CreateFactParams) {
  auto in = decode(r);
  if (!in) return api::Fail(w, r, in.error());
  // When the input names a label that doesn't exist yet, create inserts that label too, with the
  // same tx as the fact.
  api::Create(w, r, *S->DB, "facts", api::Rendered([&](const db::Tx& tx) { return create(tx, *in); }, oneFact));
}

void Handlers::GetFact(W& w, R& r, std::string id) {
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::FactResponse> {
    // The loaded fact is thrown away; the call is made for its NotFound when the person is
    // deleted. Without it oneFact would still answer such a fact, since its row stays in the
    // table.
    TRY(loadFact(tx, id));
    return oneFact(tx, id);
  });
}

void Handlers::UpdateFact(W& w, R& r, std::string id) {
  auto in = decode(r);
  if (!in) return api::Fail(w, r, in.error());
  api::Write(w, r, *S->DB, 200, api::Rendered(
                                    [&](const db::Tx& tx) -> Result<std::string> {
                                      // update ignores a person_id in the input, so a fact can't
                                      // be moved to another person this way.
                                      TRY(update(tx, id, *in));
                                      return id;
                                    },
                                    oneFact));
}

void Handlers::DeleteFact(W& w, R& r, std::string id) {
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) { return remove(tx, id); });
}

}  // namespace velmo::facts
