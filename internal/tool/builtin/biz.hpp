#pragma once

// Business records: fourteen kinds of small-company records (customers, invoices, projects and
// the project records) kept in one JSON file, and the eight biz.* tools over them. Adding and
// deleting go through a confirmation form; the chat agent calls the tool again with
// "confirmed" true once the user accepts.
//
// A record is a JSON object of its kind's fields plus "id", "createdAt" and "updatedAt" (and the
// derived "vatAmount"/"gross" of invoices, "planGün" of projects).

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/tool/builtin/builtin.hpp"
#include "internal/tool/builtin/form.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/limits/limits.hpp"

namespace kuvo::tool::builtin {

// One collection's records in stored order (oldest first).
using bizList = std::vector<nlohmann::json>;
// A collection's list as the store hands it out: shared and never changed.
using bizListPtr = std::shared_ptr<const bizList>;

// The outcome of turning one supplied value into a stored one: exactly one of a value, empty
// (the value counts as not given) or a message.
struct bizCoerced {
  nlohmann::json value{};
  bool empty = false;
  std::string message{};
};

// One field of a kind.
struct bizField {
  std::string Name{};
  std::string Kind{};  // "string", "email", "date", "number", "enum"; others act as "string"
  bool Required = false;
  std::vector<std::string> Enum{};
  nlohmann::json Default{};  // null: none; "@today" stands for today's date
  int MaxLen = 0;            // longest text in code points; 0 means 2000
  double Max = 0;            // largest number; 0 means no bound

  // The value the model or a form supplied, as it is stored.
  bizCoerced coerce(const nlohmann::json& v) const;
};

// Fills derived fields of a record before it is stored: (record, the kind's current records,
// creating, today). An error refuses the change.
using bizDerive = std::function<Error(nlohmann::json&, const bizList&, bool, std::string_view)>;

// One record kind.
struct bizSpec {
  std::string Name{};    // collection name: key in the records file and the tools' "collection"
  std::string Label{};   // Turkish label
  std::string Prefix{};  // prefix of record ids
  std::vector<bizField> Fields{};
  std::vector<std::string> Refs{};  // fields a loose reference may match; empty: id only
  std::string Unique{};             // field unique within the kind (folded); empty: none
  std::string DateField{};          // field biz.find filters and sorts on; empty: none
  bool SortAsc = false;
  bizDerive derive{};

  // The field of that exact name, or null.
  const bizField* field(std::string_view name) const;

  // The clean record of a whole input for an add (updating false: defaults filled, required
  // fields checked) or an update (updating true: an empty value becomes a null, which asks for
  // the field's removal), and the messages, first by sorted key, then by field order.
  std::pair<nlohmann::json, std::vector<std::string>> normalize(const nlohmann::json& input,
                                                                bool updating,
                                                                std::string_view today) const;

  // An error when another record of existing (not the one with self_id) holds the record's
  // unique value, compared folded.
  Error checkUnique(const nlohmann::json& record, const bizList& existing,
                    std::string_view self_id) const;

  // The index of the one record a reference names: an exact id first, then a single folded match
  // on a reference field.
  kuvo::Result<std::size_t> resolve(const bizList& records, std::string_view ref) const;
};

// The kinds in their fixed order.
const std::vector<bizSpec>& bizSpecs();
// The kind a tool's "collection" value names (trimmed, any letter case), or null.
const bizSpec* specFor(const nlohmann::json& collection);
// The kind of exactly that name; an unknown name gives a bare kind with prefix "gen".
bizSpec specByName(std::string_view name);
// The kind names joined by ", ".
std::string specList();
// The kind names in order.
std::vector<std::string> specNames();
// The field guide of every kind, for the description of biz.add.
std::string describeSpecs();

// Trimmed, Turkish letters to ASCII, lower-cased: the loose form names are matched in.
std::string fold(std::string_view s);
// A date written YYYY-MM-DD, D.M.YYYY or D/M/YYYY, as YYYY-MM-DD; nullopt when it is none or
// does not exist in the calendar.
std::optional<std::string> parseBizDate(std::string_view s);
// Today's date in the machine's zone by the options' clock.
std::string bizToday(const Options& o);
// Which project a record of a project's kinds (project task, milestone, risk, sprint) belongs
// to, the one rule of every tool that ties records to projects: the project whose id its
// "project" is, or else the one project whose id, code or name it equals folded. A folded value
// that two projects hold (as id, code or name) names neither of them, so a report never counts a
// record under a project whose deletion would leave it, and no record is counted twice.
class projectOwnership {
 public:
  // projects: the stored projects. unsaved: a project not stored (a plan for a new one) that
  // records may name too, at index projects.size(); null: none.
  explicit projectOwnership(const bizList& projects, const nlohmann::json* unsaved = nullptr);
  // The index of the project the record belongs to; nullopt when it belongs to none.
  std::optional<std::size_t> ownerOf(const nlohmann::json& record) const;
  // Whether the record belongs to the project at that index.
  bool owns(std::size_t project, const nlohmann::json& record) const {
    return ownerOf(record) == project;
  }

 private:
  // In by_folded_: a value more than one project holds.
  static constexpr std::size_t kShared = static_cast<std::size_t>(-1);

  void hold(std::size_t index, const nlohmann::json& project);

  std::unordered_map<std::string, std::size_t> by_id_;      // exact id: its first project
  std::unordered_map<std::string, std::size_t> by_folded_;  // folded id, code or name
};

// The fold of a record's text field, empty when absent or not a text.
std::string bizText(const nlohmann::json& record, std::string_view key);

// Matched by every change refused because the records hold as much as they may.
inline const Error ErrBizRecordsFull = errors::New("şirket kayıtlarının yeri doldu");

// How many bytes of records (counted as the file writes them) the store lets callers hold.
struct bizBounds {
  // One holder's records; 0: no bound per holder (accounts off: every caller is one).
  std::int64_t PerHolder = limits::kBizRecordBytesPerAccount;
  // Everyone's records. Past it only a holder with at most SmallHolder bytes may still add, and
  // past Ceiling nobody.
  std::int64_t Total = limits::kBizRecordBytesTotal;
  std::int64_t SmallHolder = limits::kBizRecordBytesSmallHolder;
  std::int64_t Ceiling = limits::kBizRecordBytesCeiling;
};

// Every collection's list at one moment: what a change of several collections sees, and what a
// reader that must see them together (a project and its records) reads. Shared, never changed.
class bizView {
 public:
  using Data = std::map<std::string, bizListPtr>;
  explicit bizView(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  // The collection's list; empty when it has none.
  const bizList& list(const std::string& collection) const;

 private:
  std::shared_ptr<const Data> data_;
};

// The records file in memory and on disk. Every change runs under one lock, is written to the
// file first and becomes visible only when the write succeeded.
//
// Each record is held by the caller that added it or last made it larger, for as long as the
// process runs; records read from the file at the start are held by nobody. A change that adds
// bytes is refused when it would take its caller, or everyone together, past the bounds.
class bizStore {
 public:
  // A change: the collection's current list in, the new list or an error out.
  using Change = std::function<kuvo::Result<bizList>(const bizList&)>;
  // New lists by collection: what a change of several collections writes.
  using Lists = std::map<std::string, bizList>;
  // A change of several collections: every current list in, the new lists of those it changes
  // (the others stay as they are) or an error out.
  using ChangeMany = std::function<kuvo::Result<Lists>(const bizView&)>;

  // Opens the file at path (trimmed; empty keeps records in memory only). A missing file is an
  // empty store; a file that cannot be read or decoded is an error and is left untouched.
  static kuvo::Result<std::shared_ptr<bizStore>> Open(std::string_view path,
                                                      bizBounds bounds = {});

  // The collection's current list (empty when it has none); shared, never changed.
  bizListPtr read(const std::string& collection) const;
  // Every collection's current list, at one moment.
  bizView view() const;

  // Runs change on the current list under the lock; on success, and when the records stay
  // within their bounds with what changed held by holder, writes the whole new state to the
  // file and only then makes it current. A refused change or a failed write keeps memory and
  // file as they were. What is written is decided under the lock, and written only while the
  // caller of the work under ctx still waits for it (BeginChange): a call its caller gave up on
  // changes nothing. change must not call read, view, mutate or mutateMany.
  Error mutate(const Context& ctx, const std::string& collection, const Change& change,
               const std::string& holder = {});
  // mutate for what belongs together across collections (a project and the records it takes):
  // decided on one view under the lock and written to the file once, so that all of it lands or
  // none of it does. change must not call read, view, mutate or mutateMany.
  Error mutateMany(const Context& ctx, const ChangeMany& change, const std::string& holder = {});

  // Bytes of every record, and of the records one holder holds.
  std::int64_t bytes() const;
  std::int64_t heldBy(const std::string& holder) const;

  const std::string& path() const { return path_; }

 private:
  using Data = bizView::Data;
  struct Delta;

  bizStore(std::string path, bizBounds bounds) : path_(std::move(path)), bounds_(bounds) {}
  Error persist(const Data& data) const;
  Delta diff(const bizList& before, const bizList& after, const std::string& holder) const;
  Error admit(const Delta& d, const std::string& holder) const;
  void apply(const Delta& d);

  mutable std::mutex mu_;
  std::string path_;
  bizBounds bounds_;
  std::shared_ptr<const Data> data_ = std::make_shared<const Data>();
  std::int64_t bytes_ = 0;                                   // of every record
  std::map<std::string, std::int64_t, std::less<>> held_;    // by holder, above 0 only
  std::unordered_map<std::string, std::string> holder_of_;   // by record id
};

// A record's bytes in the records file: its lines, indent and line break included.
std::int64_t bizRecordBytes(const nlohmann::json& record);

// The records file's content as collections: a JSON object of lists of objects, or null (no
// records); an integer stays the same integer (json::Parse). Any other shape is an error.
kuvo::Result<std::map<std::string, bizListPtr>> decodeBizData(std::string_view text);
// The records file's bytes for a state: keys sorted, two-space indent, no final line break.
std::string encodeBizData(const std::map<std::string, bizListPtr>& data);
// A new record id: prefix, "_" and 16 hex digits of secure random bytes.
std::string newBizID(std::string_view prefix);

// The eight biz.* definitions over the store opened at the options' BizPath; the store's open
// error unchanged.
kuvo::Result<std::vector<Def>> bizDefinitions(const Options& o);

// Handlers, exposed for tests.
tool::Handler bizAddHandler(const Options& o, std::shared_ptr<bizStore> store);
tool::Handler bizDeleteHandler(std::shared_ptr<bizStore> store);
tool::Handler bizFindHandler(std::shared_ptr<bizStore> store);
tool::Handler bizUpdateHandler(const Options& o, std::shared_ptr<bizStore> store);
tool::Handler bizSummaryHandler(const Options& o, std::shared_ptr<bizStore> store);
kuvo::Result<nlohmann::json> bizVatHandler(const Context& ctx, const tool::Tool& t,
                                           const nlohmann::json& input);
tool::Handler bizProjectHandler(const Options& o, std::shared_ptr<bizStore> store);
tool::Handler bizPlanHandler(const Options& o, std::shared_ptr<bizStore> store);

// Whether the record's id, folded, equals the folded query, or one of its kind's text fields
// contains it.
bool recordMatches(const bizSpec& spec, const nlohmann::json& record,
                   const std::string& folded_query);

// A number read loosely from any JSON value: a text (commas read as points) or a finite number.
std::optional<double> numberDelta(const nlohmann::json& v);

// Report helpers shared by biz.summary, biz.project and biz.plan.
std::string sval(const nlohmann::json& record, std::string_view key);
double nval(const nlohmann::json& record, std::string_view key);
// The date that many days after a YYYY-MM-DD text; the text unchanged when it is no such date.
std::string todayPlus(std::string_view date, long long days);
// Days from a to b (negative when b is earlier); 0 when either is no YYYY-MM-DD date.
long long daysBetween(std::string_view a, std::string_view b);
// The objects of a list in order, a single object as a list of one, anything else nothing.
std::vector<nlohmann::json> asSlice(const nlohmann::json& v);

// One work item of a plan.
struct planWork {
  std::string title{};
  std::string assignee{};
  std::string status{};
  std::string due{};
  double estimate = 1;
};
// The schedule rows of the items in order, from the start date at the daily capacity.
nlohmann::json scheduleRows(const std::vector<planWork>& items, const std::string& start,
                            double capacity);

}  // namespace kuvo::tool::builtin
