// The read-only business tools: the company summary, the VAT calculator, one project's status
// and the project plan.

#include <algorithm>
#include <cmath>
#include <map>

#include "internal/tool/builtin/biz.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {

namespace {

using nlohmann::json;

// Longest list each summary section shows.
constexpr std::size_t kNextUp = 5;
constexpr std::size_t kTopCategories = 5;
constexpr std::size_t kLowStock = 10;
constexpr std::size_t kOverdueProjectTasks = 15;
constexpr std::size_t kTopRisks = 10;
// A plan longer than this many days is refused: its dates would leave the calendar's range.
constexpr double kMaxPlanDays = 1e7;

using counts = std::map<std::string, std::int64_t>;

// Looks the key up without inserting it. A non-object or a missing key gives JSON null, and a
// stored value keeps its own type, where sval would turn a non-string into an empty text.
json memberOrNull(const json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? json() : *it;
}

// Each brief carries the same seven keys: a field the record lacks shows as null rather than
// dropping out. The flag is the caller's short reason for listing the task.
json taskBrief(const json& record, std::string_view flag) {
  json out = json::object();
  for (const char* key : {"id", "title", "assignee", "due", "status", "project"}) {
    out[key] = memberOrNull(record, key);
  }
  out["flag"] = flag;
  return out;
}

// Rounds once, after the sums are complete, so rounding errors do not add up from entry to entry.
json roundMap(const std::map<std::string, double>& m) {
  json out = json::object();
  for (const auto& [k, v] : m) out[k] = round(v, 2);
  return out;
}

// The calendar month before a YYYY-MM text.
std::string previousMonth(const std::string& month) {
  // The text must be YYYY-MM, since year and month are cut out by position. "2025-01" gives year
  // 2025 and month 0, which wraps to "2024-12"; "2025-03" simply gives "2025-02". The zero padding
  // lets the result serve as a prefix of stored dates.
  int y = std::atoi(month.substr(0, 4).c_str());
  int m = std::atoi(month.substr(5, 2).c_str()) - 1;
  if (m < 1) {
    m = 12;
    --y;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d", y, m);
  return buf;
}

// Done and open work over a project's tasks.
struct progress {
  std::int64_t total = 0;
  std::int64_t done = 0;
  double est_done = 0;
  double est_open = 0;

  // Counts the task; true when it is still open.
  bool add(const json& task) {
    ++total;
    // Only the status "done" finishes a task; blocked, backlog or missing statuses all count as
    // open. A task without an estimate adds 0 to the sums, so it changes the counts but carries no
    // weight in an estimated percentage.
    const bool finished = sval(task, "status") == "done";
    (finished ? est_done : est_open) += nval(task, "estimate");
    if (finished) ++done;
    return !finished;
  }
  // The done share of the estimates, or of the task count when nothing is estimated.
  double percent() const {
    // Without this test a project with no tasks would divide zero by zero below. With estimates of
    // 2 done and 6 open the result is 25.0; with no estimates and one of three tasks done it is
    // 33.3.
    if (total == 0) return 0;
    if (est_done + est_open > 0) return round(est_done / (est_done + est_open) * 100, 1);
    return round(static_cast<double>(done) / static_cast<double>(total) * 100, 1);
  }
};

// An empty or unknown level scores 2, the same as medium, so a risk with a missing field still
// takes a middle place in the ranking.
int levelScore(const std::string& level) {
  std::string l = unicode::ToLower(unicode::TrimSpace(level));
  if (l == "low") return 1;
  if (l == "high") return 3;
  return 2;
}

// The product runs from 1 (low and low) to 9 (high and high); high impact with medium likelihood
// gives 3 * 2 = 6.
int riskScore(const json& risk) {
  return levelScore(sval(risk, "impact")) * levelScore(sval(risk, "likelihood"));
}

// Ascending by a date field's text; records without one keep their order at the end.
void sortByDate(std::vector<json>& records, const char* field) {
  // Dates are compared as text, which is calendar order for zero-padded YYYY-MM-DD. Two records
  // without a date compare as equal in both directions, which the sort needs for a consistent
  // order.
  std::stable_sort(records.begin(), records.end(), [field](const json& a, const json& b) {
    std::string da = sval(a, field), db = sval(b, field);
    if (da.empty() != db.empty()) return !da.empty();
    return !da.empty() && da < db;
  });
}

// Copies the matching records in stored order, so the caller may sort or change the result without
// touching the list it came from.
template <class Pred>
std::vector<json> filterBy(const bizList& records, Pred pred) {
  std::vector<json> out;
  for (const json& r : records) {
    if (pred(r)) out.push_back(r);
  }
  return out;
}

// Every section is read from the one moment of records, so a change landing meanwhile (a
// project's delete with its tasks) shows in all of it or in none.
json summaryOf(const bizView& records, const std::string& today) {
  // The first seven characters of YYYY-MM-DD. Invoices and expenses are put into months by testing
  // whether their date text starts with this, so "2025-06-14" belongs to "2025-06".
  const std::string month = today.substr(0, 7);
  const std::string last_month = previousMonth(month);
  json out = {{"date", today}};

  const bizList& customers = records.list("customers");
  counts customer_status;
  // A customer without a status is counted under the empty text, so the counts by status still add
  // up to the total.
  for (const json& c : customers) ++customer_status[sval(c, "status")];
  out["customers"] = {{"total", static_cast<std::int64_t>(customers.size())},
                      {"byStatus", customer_status}};

  std::int64_t open = 0, overdue = 0, due_today = 0;
  std::vector<json> next_up;
  for (const json& task : records.list("tasks")) {
    if (sval(task, "status") == "done") continue;
    ++open;
    const std::string due = sval(task, "due");
    // An undated task stays in the open count but cannot be overdue, due today or listed as next
    // up.
    if (due.empty()) continue;
    if (due < today) ++overdue;
    if (due == today) ++due_today;
    next_up.push_back({{"id", sval(task, "id")},
                       {"title", sval(task, "title")},
                       {"due", due},
                       {"assignee", sval(task, "assignee")},
                       {"priority", sval(task, "priority")},
                       {"overdue", due < today}});
  }
  // Overdue tasks come first because their dates are the earliest, and tasks due on the same day
  // keep their stored order. Reading the due text by reference is possible because the loop above
  // put a non-empty string in every entry.
  std::stable_sort(next_up.begin(), next_up.end(), [](const json& a, const json& b) {
    return a["due"].get_ref<const std::string&>() < b["due"].get_ref<const std::string&>();
  });
  // The cut has to follow the sort; before it, the list would keep the first five stored tasks
  // instead of the five earliest.
  if (next_up.size() > kNextUp) next_up.resize(kNextUp);
  out["tasks"] = {{"open", open}, {"overdue", overdue}, {"dueToday", due_today},
                  {"nextUp", next_up}};

  const bizList& projects = records.list("projects");
  // Each project's tasks in stored order. The overview counts only the tasks that name a
  // project by its id; the project's own dashboard (biz.project) reads references more loosely.
  std::map<std::string, std::vector<const json*>> tasks_of;
  for (const json& task : records.list("projectTasks")) {
    // The map keeps pointers to the records instead of copies, so the list must stay in place for
    // as long as the map is used.
    tasks_of[sval(task, "project")].push_back(&task);
  }
  counts project_status;
  json active = json::array();
  std::vector<json> overdue_tasks;
  for (const json& p : projects) {
    const std::string status = sval(p, "status");
    ++project_status[status];
    // Done, cancelled and on-hold projects are counted by status above and go no further, so their
    // late tasks do not reach the overdue list either.
    if (status != "active" && status != "planning") continue;
    const std::string id = sval(p, "id");
    progress prog;
    for (const json* task : tasks_of[id]) {
      // The call does the counting, so it must run for finished tasks too, before they are
      // skipped.
      if (!prog.add(*task)) continue;
      const std::string due = sval(*task, "due");
      // A blocked task still counts as open work in the project's figures, but it is kept out of
      // this overdue list.
      if (!due.empty() && due < today && sval(*task, "status") != "blocked") {
        overdue_tasks.push_back(taskBrief(*task, "proje görevi gecikti"));
      }
    }
    json entry = {{"id", id},
                  {"name", memberOrNull(p, "name")},
                  {"code", memberOrNull(p, "code")},
                  {"status", status},
                  {"percent", prog.percent()},
                  {"tasksOpen", prog.total - prog.done},
                  {"tasksDone", prog.done}};
    // A planned end three days ago gives daysLeft -3 and overdue true; on the final day itself the
    // values are 0 and false. Without a planned end both keys are absent.
    if (std::string end = sval(p, "plannedEnd"); !end.empty()) {
      entry["daysLeft"] = daysBetween(today, end);
      entry["overdue"] = end < today;
    }
    active.push_back(std::move(entry));
  }
  if (overdue_tasks.size() > kOverdueProjectTasks) overdue_tasks.resize(kOverdueProjectTasks);
  out["projects"] = {{"byStatus", project_status},
                     {"active", std::move(active)},
                     {"overdueTasks", std::move(overdue_tasks)},
                     {"note", "Ayrıntı için biz.project (ref) kullan."}};

  counts invoice_status;
  double outstanding = 0, overdue_amount = 0, paid = 0, billed = 0;
  for (const json& inv : records.list("invoices")) {
    const std::string status = sval(inv, "status");
    ++invoice_status[status];
    // Sums all paid invoices whatever their date, unlike the net billed figure below, which is
    // limited to the current month.
    if (status == "paid") paid += nval(inv, "gross");
    if (status == "sent") {
      // The overdue sum is a part of the outstanding sum, not an addition to it: an invoice sent
      // for 120 and past its due date raises both by 120.
      outstanding += nval(inv, "gross");
      const std::string due = sval(inv, "dueDate");
      if (!due.empty() && due < today) overdue_amount += nval(inv, "gross");
    }
    // Uses the issue date and the net amount, and leaves out only cancelled invoices, so a draft
    // issued this month is included.
    if (status != "cancelled" && sval(inv, "issueDate").starts_with(month)) {
      billed += nval(inv, "net");
    }
  }
  out["invoices"] = {{"byStatus", invoice_status},
                     {"outstanding", round(outstanding, 2)},
                     {"overdue", round(overdue_amount, 2)},
                     {"paidTotal", round(paid, 2)},
                     {"billedNetThisMonth", round(billed, 2)}};

  double this_month = 0, previous = 0;
  std::map<std::string, double> categories;
  for (const json& e : records.list("expenses")) {
    const std::string d = sval(e, "date");
    if (d.starts_with(month)) {
      this_month += nval(e, "amount");
      std::string cat = sval(e, "category");
      // The stored text itself is the key, so two spellings of one category make two entries.
      // Expenses without a category are gathered under one label.
      categories[cat.empty() ? "kategorisiz" : cat] += nval(e, "amount");
    } else if (d.starts_with(last_month)) {
      previous += nval(e, "amount");
    }
  }
  // The map hands over the categories sorted by name, and the stable sort keeps that order where
  // two amounts are equal, so the cut at the limit gives the same result on each call.
  std::vector<std::pair<std::string, double>> top(categories.begin(), categories.end());
  std::stable_sort(top.begin(), top.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (top.size() > kTopCategories) top.resize(kTopCategories);
  json top_json = json::array();
  for (const auto& [cat, amount] : top) {
    top_json.push_back({{"category", cat}, {"amount", round(amount, 2)}});
  }
  out["expenses"] = {{"thisMonth", round(this_month, 2)},
                     {"lastMonth", round(previous, 2)},
                     {"topCategoriesThisMonth", std::move(top_json)}};

  const bizList& products = records.list("products");
  json low = json::array();
  for (const json& p : products) {
    const double min = nval(p, "minStock");
    // A product with no minimum set is never low. Reaching the minimum is enough: a stock of 5
    // with a minimum of 5 is listed. When the list is full, later products are passed over, so it
    // holds the first ten in stored order.
    if (min > 0 && min >= nval(p, "stock") && low.size() < kLowStock) {
      low.push_back({{"sku", sval(p, "sku")},
                     {"name", sval(p, "name")},
                     {"stock", nval(p, "stock")},
                     {"minStock", min}});
    }
  }
  out["stock"] = {{"products", static_cast<std::int64_t>(products.size())},
                  {"lowStock", std::move(low)}};
  out["employees"] = {{"headcount", static_cast<std::int64_t>(records.list("employees").size())}};
  // The difference is taken from the unrounded sums and then rounded once. It is negative when the
  // month's expenses exceed the net billed.
  out["estimates"] = {
      {"profitThisMonth", round(billed - this_month, 2)},
      {"note",
       "Yaklaşık: bu ay kesilen faturaların KDV hariç toplamı − bu ayın giderleri; tahsilat "
       "zamanı ve gider KDV'si dikkate alınmaz."}};

  json collections = json::array();
  json non_empty = json::array();
  // Walks the spec table rather than a fixed list, so a collection added there shows up here
  // without a change to this function.
  for (const bizSpec& spec : bizSpecs()) {
    const auto n = static_cast<std::int64_t>(records.list(spec.Name).size());
    collections.push_back({{"collection", spec.Name}, {"label", spec.Label}, {"count", n}});
    if (n > 0) non_empty.push_back(spec.Name);
  }
  out["collections"] = std::move(collections);
  // This test must come before the list is moved into the output below, because the moved-from
  // value can no longer tell whether it had entries.
  if (non_empty.empty()) {
    out["note"] =
        "Şu anda hiçbir koleksiyonda kayıt yok. Kullanıcı bilgi verdiyse önce biz.add ile kaydet, "
        "sonra özetle. Olmayan koleksiyon/veri uydurma.";
  }
  out["nonEmptyCollections"] = std::move(non_empty);
  return out;
}

// The project and its records are read from one moment: a delete landing meanwhile never shows
// the project without the records it took with it.
kuvo::Result<json> projectStatus(const bizView& records, const tool::Tool& t,
                                 const std::string& today, const json& input) {
  // Trimmed first, so a reference made only of spaces is refused in the same way as a missing one.
  const std::string ref = unicode::TrimSpace(inputString(input, "ref").first);
  if (ref.empty()) return kuvo::Fail(Fail(t.Name, "ref (proje referansı) gerekli"));
  const bizList& projects = records.list("projects");
  // The result is a position in this very list. The ownership index below is built from the same
  // list, so the position means the same project in both.
  auto found = specByName("projects").resolve(projects, ref);
  if (!found) return kuvo::Fail(Fail(t.Name, "%v", found.error().Message()));
  const json& project = projects[*found];
  const projectOwnership owner(projects);
  // Selects records whose project text names this project by id, or by a code or name that no
  // other project shares.
  auto mine = [&](const json& r) { return owner.owns(*found, r); };
  const std::vector<json> tasks = filterBy(records.list("projectTasks"), mine);
  std::vector<json> milestones = filterBy(records.list("milestones"), mine);
  const std::vector<json> risks = filterBy(records.list("risks"), mine);
  const std::vector<json> sprints = filterBy(records.list("sprints"), mine);

  counts by_status;
  progress prog;
  json overdue = json::array(), this_week = json::array();
  // The end is inclusive: with today as 2025-06-10 the range reaches 2025-06-17. A task due today
  // falls into this week's list, not the overdue one.
  const std::string week_end = todayPlus(today, 7);
  for (const json& task : tasks) {
    // Counted before the skip below, so finished tasks appear in the status counts as well.
    ++by_status[sval(task, "status")];
    if (!prog.add(task)) continue;
    const std::string due = sval(task, "due");
    if (due.empty()) continue;
    if (due < today) {
      overdue.push_back(taskBrief(task, "gecikti"));
    } else if (due <= week_end) {
      this_week.push_back(taskBrief(task, "bu hafta"));
    }
  }
  // Stays null when the project has no planned end, which a reader can tell apart from zero days
  // left.
  json remaining = nullptr;
  if (std::string end = sval(project, "plannedEnd"); !end.empty()) {
    remaining = {{"plannedEnd", end}, {"daysLeft", daysBetween(today, end)}};
  }

  std::vector<std::pair<int, json>> scored;
  for (const json& r : risks) {
    // Only closed risks leave the list; a mitigated one is still scored and shown.
    if (sval(r, "status") == "closed") continue;
    scored.emplace_back(riskScore(r), r);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    // Highest score first, then by title, so that the cut at ten does not depend on stored order
    // unless both score and title are equal.
    if (a.first != b.first) return a.first > b.first;
    return sval(a.second, "title") < sval(b.second, "title");
  });
  json top_risks = json::array();
  for (std::size_t i = 0; i < scored.size() && i < kTopRisks; ++i) {
    // The score is added to a copy, so it appears in the output and the stored risk stays as it
    // is.
    json r = scored[i].second;
    r["score"] = scored[i].first;
    top_risks.push_back(std::move(r));
  }

  // Filtered here and not at the first selection, which took every milestone of the project. Late
  // milestones stay in and, after the sort, stand first.
  milestones = filterBy(milestones, [](const json& m) { return sval(m, "status") != "done"; });
  sortByDate(milestones, "due");

  double hours = 0;
  std::map<std::string, double> by_person;
  for (const json& e : records.list("timeEntries")) {
    hours += nval(e, "hours");
    if (std::string person = sval(e, "person"); !person.empty()) {
      by_person[person] += nval(e, "hours");
    }
  }
  std::string active_sprint;
  // The first active sprint in stored order gives the name; with none active the text stays empty.
  for (const json& s : sprints) {
    if (sval(s, "status") == "active") {
      active_sprint = sval(s, "name");
      break;
    }
  }

  return json{{"project", project},
              {"progress",
               {{"percent", prog.percent()},
                {"tasksTotal", prog.total},
                {"tasksDone", prog.done},
                {"estimateDone", round(prog.est_done, 2)},
                {"estimateOpen", round(prog.est_open, 2)},
                {"byStatus", by_status},
                {"remaining", remaining}}},
              {"overdue", std::move(overdue)},
              {"dueThisWeek", std::move(this_week)},
              {"milestones", milestones},
              {"risks", std::move(top_risks)},
              {"budget",
               {{"planned", nval(project, "budget")}, {"currency", sval(project, "currency")}}},
              {"time", {{"totalHours", round(hours, 2)}, {"byPerson", roundMap(by_person)}}},
              {"activeSprint", active_sprint},
              {"note",
               "Bu bir GÖRÜNÜMDÜR; görev/kilometre taşı/risk değiştirmek için biz.update "
               "kullan."}};
}

// A missing, zero or negative number becomes 1. Capacity goes through here before it is used as a
// divisor, so the plan never divides by zero.
double positiveOr1(std::optional<double> v) { return v && *v > 0 ? *v : 1; }

// The project and its tasks are read from one moment, as the dashboard reads them.
kuvo::Result<json> planOf(const bizView& records, const tool::Tool& t, const std::string& today,
                          const json& input) {
  const double capacity = positiveOr1(numberDelta(input.contains("capacity") ? input["capacity"]
                                                                             : json()));
  auto [start, start_given] = inputString(input, "startDate");
  if (!start_given) start = today;

  const bizList& projects = records.list("projects");
  json project;
  std::size_t index = projects.size();  // a new project's: after the stored ones
  if (auto [ref, given] = inputString(input, "ref"); given) {
    auto found = specByName("projects").resolve(projects, ref);
    if (!found) return kuvo::Fail(Fail(t.Name, "%v", found.error().Message()));
    index = *found;
    project = projects[index];
    // A start equal to today counts as not chosen, so the project's own start date takes its
    // place. That covers the fallback above as well as a caller who names today's date.
    if (unicode::TrimSpace(start) == today && !sval(project, "startDate").empty()) {
      start = sval(project, "startDate");
    }
  } else {
    project = {{"name", "Yeni proje"}, {"startDate", start}};
  }

  std::vector<planWork> items;
  for (const json& task : asSlice(input.contains("tasks") ? input["tasks"] : json())) {
    planWork w;
    auto [title, titled] = inputString(task, "title");
    w.title = titled ? title : "(başlıksız görev)";
    w.assignee = sval(task, "assignee");
    // Tasks given in the input get no due date here, so they sort behind the dated ones and are
    // never marked late.
    w.status = "todo";
    w.estimate = positiveOr1(numberDelta(task.contains("estimate") ? task["estimate"] : json()));
    items.push_back(std::move(w));
  }
  // A new project is passed along so that it is held at the position after the stored ones, which
  // is the index asked about in the loop below. For a stored project the pointer must be null, as
  // it is in the list already.
  const projectOwnership owner(projects, index == projects.size() ? &project : nullptr);
  for (const json& task : records.list("projectTasks")) {
    if (!owner.owns(index, task) || sval(task, "status") == "done") continue;
    const double est = nval(task, "estimate");
    // The values fill planWork by position, so their order must follow its members. A stored task
    // without a positive estimate is planned as 1.
    items.push_back({sval(task, "title"), sval(task, "assignee"), sval(task, "status"),
                     sval(task, "due"), est > 0 ? est : 1});
  }
  std::stable_sort(items.begin(), items.end(), [](const planWork& a, const planWork& b) {
    // Undated work is compared as "9999-99-99", which sorts behind every real date with a
    // four-digit year. The stable sort keeps the tasks from the input ahead of undated stored
    // ones.
    return (a.due.empty() ? "9999-99-99" : a.due) < (b.due.empty() ? "9999-99-99" : b.due);
  });

  double total = 0;
  for (const planWork& w : items) total += w.estimate;
  // The added half makes the later cut to an integer round to the nearest day: 10 units at
  // capacity 4 give 2.5 + 0.5 = 3 days, while 5 units give 1.75 and so 1 day.
  const double days = total / capacity + 0.5;
  // Written as a negated comparison so that a NaN is refused too. It must stand before the cast to
  // an integer, which is undefined for a value out of range.
  if (!(days <= kMaxPlanDays)) {
    return kuvo::Fail(Fail(t.Name,
                           "plan hesaplanamadı: %g kişi-gün iş, günde %g kapasiteyle "
                           "planlanamayacak kadar uzun",
                           total, capacity));
  }
  const auto needed = total == 0 ? std::int64_t{0} : static_cast<std::int64_t>(days);
  json out = {{"startDate", start},
              {"totalEstimate", round(total, 2)},
              {"dailyCapacity", capacity},
              {"neededDays", needed},
              {"finishDate", todayPlus(start, needed)},
              {"taskCount", static_cast<std::int64_t>(items.size())}};

  auto [deadline, deadline_given] = inputString(input, "deadline");
  // Falls back to the project's planned end. A new project has none, so without a given deadline
  // the whole feasibility part is left out.
  if (!deadline_given) deadline = sval(project, "plannedEnd");
  if (!unicode::TrimSpace(deadline).empty()) {
    // A deadline before the start counts as zero days. An unreadable date also ends up as zero,
    // because daysBetween returns 0 for it.
    const std::int64_t available = std::max<long long>(daysBetween(start, deadline), 0);
    const double required = available > 0 ? total / static_cast<double>(available)
                            : total > 0    ? capacity
                                           : 0;
    out["deadline"] = deadline;
    out["availableDays"] = available;
    out["requiredCapacity"] = round(required, 2);
    out["feasible"] = needed <= available;
    // With a total of 10, a capacity of 1 and 4 days available, 10 days are needed: the shortfall
    // is 6 days and the required capacity is 10 / 4 = 2.5 a day.
    if (needed > available) {
      out["shortfallDays"] = needed - available;
      out["advice"] = detail::formatArgs(
          "Bu kapasiteyle %d gün gerekiyor, hedefe %d gün var: %d gün gecikme ya da günde %.2f "
          "kişi-gün gerekir.",
          std::vector<detail::FormatArg>{needed, available, needed - available, required});
    }
  }
  out["schedule"] = scheduleRows(items, start, capacity);
  out["note"] =
      "Bu bir PLAN ÖNERİSİDİR, kaydedilmedi. Kaydetmek için biz.add collection=projects "
      "startDate/plannedEnd.";
  return out;
}

}  // namespace

// Lets a caller give one object where a list is expected. Elements that are not objects are
// dropped without a message, so the result can be shorter than the input.
std::vector<json> asSlice(const json& v) {
  std::vector<json> out;
  if (v.is_object()) {
    out.push_back(v);
  } else if (v.is_array()) {
    for (const json& item : v) {
      if (item.is_object()) out.push_back(item);
    }
  }
  return out;
}

json scheduleRows(const std::vector<planWork>& items, const std::string& start, double capacity) {
  // The negated test replaces zero, negative values and NaN alike, for callers that do not check
  // the capacity beforehand as planOf does.
  if (!(capacity > 0)) capacity = 1;
  std::vector<std::string> assignees;
  std::map<std::string, double> totals;
  for (const planWork& w : items) {
    if (w.assignee.empty()) continue;
    // Keeps the people in order of first appearance, which the map alone would lose because it
    // sorts by name.
    if (!totals.contains(w.assignee)) assignees.push_back(w.assignee);
    totals[w.assignee] += w.estimate;
  }
  json rows = json::array();
  std::string day = start;
  double load = 0;
  std::optional<std::string> current;
  std::int64_t seq = 0;
  for (const planWork& w : items) {
    if (!w.assignee.empty()) {
      if (!current || load >= totals[w.assignee]) {
        for (const std::string& a : assignees) {
          if ((current && a == *current) || totals[a] == 0) continue;
          current = a;
          load = 0;
          break;
        }
      }
    } else {
      current.reset();
      load = 0;
    }
    // Moves to the next day when the task would exceed the daily capacity. With capacity 2 and
    // three tasks of 1 for one person, the first two share the start day and the third, which
    // would make 3, goes to the following day.
    if (load + w.estimate > capacity) {
      day = todayPlus(day, 1);
      load = 0;
    }
    load += w.estimate;
    // Rows are numbered from 1 in the order of the items. A row is late only when its day is after
    // the due date; finishing on that day is in time.
    rows.push_back({{"seq", ++seq},
                    {"title", w.title},
                    {"assignee", w.assignee},
                    {"date", day},
                    {"estimate", round(w.estimate, 2)},
                    {"status", w.status},
                    {"late", !w.due.empty() && day > w.due}});
  }
  return rows;
}

tool::Handler bizSummaryHandler(const Options& o, std::shared_ptr<bizStore> store) {
  // The closure holds its own copy of the options and a share of the store, so both live as long
  // as the handler. The date is read on each call, so a long-running process moves on to the new
  // day.
  return [o, store](const Context&, const tool::Tool&, const json&) -> kuvo::Result<json> {
    return summaryOf(store->view(), bizToday(o));
  };
}

kuvo::Result<json> bizVatHandler(const Context&, const tool::Tool&, const json& input) {
  auto member = [&](const char* key) {
    auto it = input.find(key);
    return it == input.end() ? json() : *it;
  };
  // A missing amount counts as 0 and a missing rate as 20, so the calculation gives a result even
  // for an empty input object.
  const double amount = numberDelta(member("amount")).value_or(0);
  const double rate = numberDelta(member("rate")).value_or(20);
  const json from = member("from");
  double net = amount, gross = amount;
  // Only the exact text "gross" makes the amount a gross one; any other value, or none, treats it
  // as net. At 20 percent, 120 gross gives 100 net, and 100 net gives 120 gross, with 20 of VAT
  // both ways.
  if (from.is_string() && from.get_ref<const std::string&>() == "gross") {
    net = amount / (1 + rate / 100);
  } else {
    gross = amount * (1 + rate / 100);
  }
  // The VAT is taken from the unrounded difference, and each figure is rounded on its own.
  return json{{"net", round(net, 2)},
              {"vat", round(gross - net, 2)},
              {"gross", round(gross, 2)},
              {"rate", rate}};
}

tool::Handler bizProjectHandler(const Options& o, std::shared_ptr<bizStore> store) {
  // The result is built from copies of the records, so nothing in it refers to the view once the
  // call has returned.
  return [o, store](const Context&, const tool::Tool& t, const json& input) {
    return projectStatus(store->view(), t, bizToday(o), input);
  };
}

tool::Handler bizPlanHandler(const Options& o, std::shared_ptr<bizStore> store) {
  // The plan is only computed and returned; this path writes nothing to the store.
  return [o, store](const Context&, const tool::Tool& t, const json& input) {
    return planOf(store->view(), t, bizToday(o), input);
  };
}

}  // namespace kuvo::tool::builtin
