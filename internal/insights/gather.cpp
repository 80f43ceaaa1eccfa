// The keyed list of what a note may be about: the owner, the people the
// note names or mentions, projects, tasks, companies and its event.
#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "companies/companies.hpp"
#include "insights/store.hpp"
#include "people/people.hpp"
#include "projects/projects.hpp"
#include "tasks/tasks.hpp"
#include "text/text.hpp"

namespace velmo::insights {

namespace {

// Strongest reason first; the position is the rank, so reordering this changes which reason a
// person keeps and how people are sorted.
constexpr std::array<std::string_view, 9> kStrength = {"me",    "mention",    "attendee",          "full_name", "email",
                                                       "alias", "first_name", "shared_first_name", "task"};

// A reason not in the list ranks after all of them.
int strength(std::string_view by) {
  auto it = std::find(kStrength.begin(), kStrength.end(), by);
  return int(it - kStrength.begin());
}

// Words the reason a person is listed. What falls through the tests is a shared first name, where
// the line names everyone in the group in alphabetical order, such as "Kim Lee and Kim Park", so
// that the reader can see the choice is open.
std::string byText(const std::string& by, const std::string& shared, const std::vector<std::string>& group,
                   const std::map<std::string, const people::Matchable*>& byID) {
  if (by == "task") return "has a task listed below";
  if (by == "alias") return "named by an alias";
  if (by == "email") return "their email address is in the note";
  if (by == "mention") return "@mentioned";
  if (by == "attendee") return "at the event this note is from";
  if (by == "full_name") return "named in full";
  if (by == "first_name") return "named by first name";
  std::vector<std::string> names;
  for (const auto& id : group)
    if (auto it = byID.find(id); it != byID.end()) names.push_back(it->second->Name);
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : " and ") + n;
  return fmt::format("\"{}\" is in the note, but {} are all called {}: say which only if the note makes it clear", shared,
                     joined, shared);
}

}  // namespace

// People are collected first, each with the strongest reason found. Projects and tasks follow, as
// the task lookup starts from those people and projects, and the tasks may add more people. Only
// then are people sorted, cut and given keys, because a key is just the position in the final
// list.
Result<Candidates> Gather(const db::Tx& tx, const std::optional<EventSource>& event, const NoteSource& note) {
  auto words = wordsOf(note.Text);
  auto everyone = TRY(people::Matchables(tx));
  std::map<std::string, const people::Matchable*> byID;
  // These point into everyone, which must stay unchanged for as long as the map is used.
  for (const auto& p : everyone) byID[p.ID] = &p;

  std::map<std::string, std::string> reason;  // person id -> strongest reason
  // Keeps the stronger of the old and new reason, so the order of the calls can't weaken one. Ids
  // that aren't among the known people are ignored.
  auto give = [&](const std::string& id, std::string_view by) {
    if (!byID.contains(id)) return;
    auto it = reason.find(id);
    if (it == reason.end())
      reason.emplace(id, std::string(by));
    else if (strength(by) < strength(it->second))
      it->second = std::string(by);
  };
  for (const auto& id : note.PersonIDs) give(id, "mention");
  if (event)
    for (const auto& id : event->AttendeePersonIDs) give(id, "attendee");
  {
    auto namer = TRY(people::LoadNamer(tx, ""));
    for (const auto& n : namer.Find(note.Text)) give(n.ID, n.Email.empty() ? "full_name" : "email");
  }
  std::map<std::string, std::vector<std::string>> groups;  // first name -> ids, in id order
  for (const auto& p : everyone) {
    for (const auto& a : p.Aliases)
      if (hasName(words, a)) give(p.ID, "alias");
    // People without a separate first name are looked for by their whole name, which counts as
    // being named in full.
    if (auto first = firstName(p.Name); !first.empty())
      groups[first].push_back(p.ID);
    else if (hasName(words, p.Name))
      give(p.ID, "full_name");
  }
  std::map<std::string, std::string> calledBy, shared;  // person id -> first name
  std::map<std::string, std::vector<std::string>> groupOf;
  std::set<std::string> takenToBe;  // the shared first name in the note is them
  for (const auto& [first, ids] : groups) {
    if (!hasName(words, first)) continue;
    // Nobody else has this first name, so it settles who is meant. A stronger reason stays, but
    // the name is remembered either way.
    if (ids.size() == 1) {
      give(ids[0], "first_name");
      calledBy[ids[0]] = first;
      continue;
    }
    std::vector<std::string> known;
    // Counts those already found by a mention, the event, their full name, email or an alias, so
    // all of these must have run before. With two Kims of whom one attended the event, "Kim" is
    // taken to be that one and the other isn't added. The owner doesn't count.
    for (const auto& id : ids)
      if (reason.contains(id) && !byID[id]->Me) known.push_back(id);
    if (known.size() == 1) {
      calledBy[known[0]] = first;
      takenToBe.insert(known[0]);
    } else if (known.empty()) {
      // Nothing tells them apart, so each is listed with the whole group. When two or more are
      // already known, the name adds nobody.
      for (const auto& id : ids) {
        give(id, "shared_first_name");
        shared[id] = first;
        groupOf[id] = ids;
      }
    }
  }
  const people::Matchable* owner = nullptr;
  for (const auto& p : everyone)
    if (p.Me) owner = &p;
  // The owner gets an entry of their own below. Removing them here also keeps them out of the
  // people whose tasks are looked up.
  if (owner) reason.erase(owner->ID);

  auto allProjects = TRY(projects::Matchables(tx));
  std::map<std::string, std::string> projectReason;
  std::set<std::string> mentioned(note.ProjectIDs.begin(), note.ProjectIDs.end());
  for (const auto& p : allProjects) {
    // An explicit mention is tested first, so it wins over the name standing in the text.
    if (mentioned.contains(p.ID))
      projectReason[p.ID] = "project_mention";
    else if (hasPhrase(words, p.Name))
      projectReason[p.ID] = "name";
  }

  std::vector<std::string> named;
  std::set<std::string> namedSet;
  for (const auto& t : TRY(tasks::OpenTitles(tx)))
    if (wordsOf(t.Title).size() > 2 && hasPhrase(words, t.Title)) {
      named.push_back(t.ID);
      namedSet.insert(t.ID);
    }
  std::vector<std::string> reasonedPeople, reasonedProjects;
  for (const auto& [id, by] : reason) reasonedPeople.push_back(id);
  for (const auto& p : allProjects)
    if (projectReason.contains(p.ID)) reasonedProjects.push_back(p.ID);
  auto foundTasks = TRY(tasks::Matchables(tx, note.TaskIDs, named, 25, reasonedPeople, reasonedProjects));
  // People met through a task get the weakest reason, so anyone already listed keeps theirs. The
  // tasks are already read by now, so these people don't bring in tasks of their own.
  for (const auto& t : foundTasks)
    for (const auto* id : {&t.PersonID, &t.AssigneeID})
      if (!id->empty() && (!owner || *id != owner->ID)) give(*id, "task");
  if (owner) reason.erase(owner->ID);

  std::vector<std::string> listed;
  for (const auto& [id, by] : reason) listed.push_back(id);
  // Ends on the id so that two people with equal rank and name still have a fixed order and the
  // keys come out the same each time.
  std::sort(listed.begin(), listed.end(), [&](const std::string& a, const std::string& b) {
    int sa = strength(reason[a]), sb = strength(reason[b]);
    if (sa != sb) return sa < sb;
    if (byID[a]->Name != byID[b]->Name) return byID[a]->Name < byID[b]->Name;
    return a < b;
  });
  // Cut after sorting, so the weakest reasons go first, and before the jobs are read and the keys
  // given.
  if (listed.size() > 40) listed.resize(40);
  auto jobs = TRY(people::Jobs(tx, listed));

  Candidates out;
  // P0 is kept for the owner. The others start at P1 even when there is no owner.
  if (owner)
    out.Add({.Key = "P0", .Type = "person", .ID = owner->ID, .Name = owner->Name, .By = "me",
             .Line = owner->Name + " \u2014 you, who wrote the note"});
  struct company {
    std::string id, name, by;
  };
  std::vector<company> listedCompanies;
  auto hasCompany = [&](const std::string& id) {
    return std::any_of(listedCompanies.begin(), listedCompanies.end(), [&](const company& c) { return c.id == id; });
  };
  int n = 0;
  for (const auto& id : listed) {
    const auto& p = *byID[id];
    Candidate c{.Key = "P" + std::to_string(++n), .Type = "person", .ID = id, .Name = p.Name, .By = reason[id]};
    c.Names = p.Aliases;
    // The first name is added only where it points to this one person; a name still shared goes
    // into Shared instead.
    if (auto it = calledBy.find(id); it != calledBy.end()) c.Names.push_back(it->second);
    if (c.By == "shared_first_name") c.Shared = shared[id];
    std::string line = p.Name;
    if (!p.Aliases.empty()) {
      line += " (also ";
      for (std::size_t i = 0; i < p.Aliases.size(); ++i) line += (i ? ", " : "") + p.Aliases[i];
      line += ")";
    }
    line += " \u2014 " + byText(c.By, c.Shared, groupOf[id], byID);
    // Said only where others have the same first name and this person was picked; a first name
    // nobody shares needs no such note.
    if (auto it = calledBy.find(id); it != calledBy.end() && takenToBe.contains(id))
      line += fmt::format("; \"{}\" in this note is them", it->second);
    if (auto it = jobs.find(id); it != jobs.end() && !it->second.empty()) {
      for (const auto& j : it->second) {
        // With no title this starts as ", " and the company; the trimming below removes the loose
        // comma and blank. The view refers to this string, so it has to outlive it.
        std::string pos = j.Company.empty() ? j.Title : j.Title + ", " + j.Company;
        std::string_view v = pos;
        while (!v.empty() && (v.front() == ',' || v.front() == ' ')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ',' || v.back() == ' ')) v.remove_suffix(1);
        line += "; " + std::string(v);
        // A person who may not be the one meant brings in no company. The others add each company
        // once.
        if (c.By != "shared_first_name" && !j.CompanyID.empty() && !hasCompany(j.CompanyID))
          listedCompanies.push_back({j.CompanyID, j.Company, "position"});
      }
    }
    c.Line = std::move(line);
    out.Add(std::move(c));
  }
  n = 0;
  for (const auto& p : allProjects) {
    auto it = projectReason.find(p.ID);
    if (it == projectReason.end()) continue;
    // Projects keep the order they were read in, so the first 15 with a reason are listed.
    if (n == 15) break;
    std::string status = p.Status;
    std::replace(status.begin(), status.end(), '_', ' ');
    out.Add({.Key = "J" + std::to_string(++n), .Type = "project", .ID = p.ID, .Name = p.Name, .By = it->second,
             .Line = fmt::format("{} ({}) \u2014 {}", p.Name, status,
                                 it->second == "project_mention" ? "named with ^" : "named in the note")});
  }
  std::set<std::string> attached(note.TaskIDs.begin(), note.TaskIDs.end());
  n = 0;
  for (const auto& t : foundTasks) {
    // A task attached to the note counts as linked even if its title is in the text too.
    std::string by = attached.contains(t.ID) ? "linked" : namedSet.contains(t.ID) ? "name" : "task";
    std::string line = t.Title + " \u2014 " + t.Status;
    if (!t.DeadlineOn.empty()) line += ", due " + dayText(t.DeadlineOn);
    // The assignee is named before the person the task is with, who is used when there is no known
    // assignee.
    if (auto a = byID.find(t.AssigneeID); !t.AssigneeID.empty() && a != byID.end())
      line += "; delegated to " + a->second->Name;
    else if (auto p = byID.find(t.PersonID); !t.PersonID.empty() && p != byID.end())
      line += "; with " + p->second->Name;
    if (by == "linked") line += "; attached to this note";
    if (by == "name") line += "; named in the note";
    out.Add({.Key = "T" + std::to_string(++n), .Type = "task", .ID = t.ID, .Name = t.Title, .By = by, .Line = line});
  }
  // A company already found through someone's job stays as "position", even if the note names it
  // too.
  for (const auto& co : TRY(companies::All(tx)))
    if (!hasCompany(co.ID) && hasPhrase(words, co.Name)) listedCompanies.push_back({co.ID, co.Name, "name"});
  // Companies named in the note come first, so the limit of 10 drops those known only from a job
  // before them.
  std::stable_sort(listedCompanies.begin(), listedCompanies.end(), [](const company& a, const company& b) {
    if (a.by != b.by) return a.by == "name";
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  n = 0;
  for (const auto& co : listedCompanies) {
    if (n == 10) break;
    out.Add({.Key = "C" + std::to_string(++n), .Type = "company", .ID = co.id, .Name = co.name, .By = co.by,
             .Line = co.name});
  }
  if (note.HasEvent) {
    // The note's own title is used when the event itself wasn't passed in; attendees are then left
    // out.
    std::string title = event ? event->Title : note.EventTitle;
    std::string line = fmt::format("{}, {} \u2014 the event this note is from", title, dayText(note.EventStartOn));
    if (event && !event->AttendeeNames.empty()) {
      line += ", with ";
      for (std::size_t i = 0; i < event->AttendeeNames.size(); ++i) line += (i ? ", " : "") + event->AttendeeNames[i];
    }
    // A note has at most one event, so the key has no number. The name is cut to 200 characters,
    // while the line keeps the whole title.
    out.Add({.Key = "E", .Type = "event", .Name = text::CapRunes(title, 200), .By = "event", .Line = line});
  }
  return out;
}

}  // namespace velmo::insights
