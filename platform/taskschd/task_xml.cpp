// Task XML as the Task Scheduler writes a registered task (schema version by compatibility,
// lower-case booleans, elements in schema order, empty optional elements left out) and a reader
// that accepts the elements in any order.
#include <rapidxml/rapidxml.hpp>

#include <cstdlib>
#include <map>
#include <string>

#include "platform/taskschd/task_model.h"
#include "platform/text.h"

namespace glint::platform::tasks {
namespace {

// Written on the root element by WriteTaskXml and compared character for character by ReadTaskXml,
// so a change here makes tasks already stored unreadable.
constexpr const char16_t* kNamespace = u"http://schemas.microsoft.com/windows/2004/02/mit/task";

// Serves both element text and attribute values. Attributes are written in double quotes, so an
// apostrophe needs no escape. Each input character is handled once, so the ampersand of an
// inserted entity is not escaped again.
std::u16string Escape(std::u16string_view text) {
  std::u16string out;
  for (char16_t c : text) {
    switch (c) {
      case u'&':
        out += u"&amp;";
        break;
      case u'<':
        out += u"&lt;";
        break;
      case u'>':
        out += u"&gt;";
        break;
      case u'"':
        out += u"&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Appends lines ending in CR LF to one buffer. It keeps no stack of open elements: the caller
// passes the depth and has to match each Open with a Close of the same tag and depth.
class Writer {
 public:
  // The attributes go in as they are, so the caller supplies the leading space and escapes the
  // values.
  void Open(int depth, std::u16string_view tag, std::u16string_view attributes = {}) {
    Indent(depth);
    Append({u"<", tag, attributes, u">\r\n"});
  }
  void Close(int depth, std::u16string_view tag) {
    Indent(depth);
    Append({u"</", tag, u">\r\n"});
  }
  // Writes the element even when the value is empty; Optional is the variant that leaves it out.
  void Text(int depth, std::u16string_view tag, std::u16string_view value) {
    Indent(depth);
    std::u16string escaped = Escape(value);
    Append({u"<", tag, u">", escaped, u"</", tag, u">\r\n"});
  }
  void Optional(int depth, std::u16string_view tag, std::u16string_view value) {
    if (!value.empty())
      Text(depth, tag, value);
  }
  void Bool(int depth, std::u16string_view tag, bool value) {
    Text(depth, tag, value ? u"true" : u"false");
  }
  // A mutable reference, so that WriteTaskXml can put the XML declaration in front and move the
  // finished buffer out.
  std::u16string& text() { return text_; }

 private:
  // Piece by piece: chains of operator+ on u16string trip a false -Wrestrict of GCC 12 at -O3.
  void Append(std::initializer_list<std::u16string_view> pieces) {
    for (auto piece : pieces)
      text_.append(piece);
  }
  // Two spaces a level: depth 3 is indented by six.
  void Indent(int depth) { text_.append(static_cast<std::size_t>(depth) * 2, u' '); }
  std::u16string text_;
};

// Used in both directions: ReadTaskXml finds the compatibility by comparing the version attribute
// with this result for each value in turn. The strings must therefore stay distinct.
const char16_t* VersionOf(TASK_COMPATIBILITY compatibility) {
  switch (compatibility) {
    case TASK_COMPATIBILITY_AT:
      return u"1.0";
    case TASK_COMPATIBILITY_V1:
      return u"1.1";
    case TASK_COMPATIBILITY_V2:
      return u"1.2";
    case TASK_COMPATIBILITY_V2_1:
      return u"1.3";
    case TASK_COMPATIBILITY_V2_2:
      return u"1.4";
    case TASK_COMPATIBILITY_V2_3:
      return u"1.5";
    default:
      return u"1.6";
  }
}

// Shared by WriteSettings and ReadSettings, which keeps both directions in step. A policy without
// an entry makes at() throw in WriteSettings, so a new one has to be added here.
const std::map<TASK_INSTANCES_POLICY, std::u16string>& PolicyNames() {
  static const std::map<TASK_INSTANCES_POLICY, std::u16string> names = {
      {TASK_INSTANCES_PARALLEL, u"Parallel"},
      {TASK_INSTANCES_QUEUE, u"Queue"},
      {TASK_INSTANCES_IGNORE_NEW, u"IgnoreNew"},
      {TASK_INSTANCES_STOP_EXISTING, u"StopExisting"}};
  return names;
}

// Decides which trigger types can be stored at all: WriteTrigger looks up the element with at(),
// which throws for a type not listed, and ReadTrigger searches the same table by element name.
const std::map<TASK_TRIGGER_TYPE2, std::u16string>& TriggerElements() {
  static const std::map<TASK_TRIGGER_TYPE2, std::u16string> names = {
      {TASK_TRIGGER_TIME, u"TimeTrigger"}, {TASK_TRIGGER_DAILY, u"CalendarTrigger"},
      {TASK_TRIGGER_IDLE, u"IdleTrigger"}, {TASK_TRIGGER_REGISTRATION, u"RegistrationTrigger"},
      {TASK_TRIGGER_BOOT, u"BootTrigger"}, {TASK_TRIGGER_LOGON, u"LogonTrigger"}};
  return names;
}

void WriteTrigger(Writer& w, const Trigger& t) {
  const std::u16string& tag = TriggerElements().at(t.type);
  // Without an id the attribute is left out altogether. The value is escaped here because Open
  // does not do it.
  w.Open(2, tag, t.id.empty() ? std::u16string() : u" id=\"" + Escape(t.id) + u"\"");
  w.Bool(3, u"Enabled", t.enabled);
  w.Optional(3, u"StartBoundary", t.start_boundary);
  w.Optional(3, u"EndBoundary", t.end_boundary);
  // The interval decides whether there is a repetition; without one the duration and the stop flag
  // are not written.
  if (!t.repetition.interval.empty()) {
    w.Open(3, u"Repetition");
    w.Text(4, u"Interval", t.repetition.interval);
    w.Optional(4, u"Duration", t.repetition.duration);
    w.Bool(4, u"StopAtDurationEnd", t.repetition.stop_at_duration_end);
    w.Close(3, u"Repetition");
  }
  w.Optional(3, u"ExecutionTimeLimit", t.execution_time_limit);
  // ScheduleByDay is what marks a calendar trigger as daily; ReadTrigger drops one that lacks it.
  if (t.type == TASK_TRIGGER_DAILY) {
    w.Open(3, u"ScheduleByDay");
    w.Text(4, u"DaysInterval", ToUtf16(std::to_string(t.days_interval)));
    w.Close(3, u"ScheduleByDay");
  }
  w.Close(2, tag);
}

// Nothing here is left out for being at its default, so a stored task keeps its meaning if the
// defaults of the model change. The compatibility setting is not among these elements: it goes
// into the version attribute of the root.
void WriteSettings(Writer& w, const Settings& s) {
  w.Open(1, u"Settings");
  w.Text(2, u"MultipleInstancesPolicy", PolicyNames().at(s.multiple_instances));
  w.Bool(2, u"DisallowStartIfOnBatteries", s.disallow_start_if_on_batteries);
  w.Bool(2, u"StopIfGoingOnBatteries", s.stop_if_going_on_batteries);
  w.Bool(2, u"AllowHardTerminate", s.allow_hard_terminate);
  w.Bool(2, u"StartWhenAvailable", s.start_when_available);
  w.Bool(2, u"RunOnlyIfNetworkAvailable", s.run_only_if_network_available);
  w.Bool(2, u"AllowStartOnDemand", s.allow_demand_start);
  w.Bool(2, u"Enabled", s.enabled);
  w.Bool(2, u"Hidden", s.hidden);
  w.Bool(2, u"RunOnlyIfIdle", s.run_only_if_idle);
  w.Bool(2, u"WakeToRun", s.wake_to_run);
  // Written even when empty. ReadString then finds the element and sets an empty string, where a
  // missing element would bring back the default limit.
  w.Text(2, u"ExecutionTimeLimit", s.execution_time_limit);
  w.Text(2, u"Priority", ToUtf16(std::to_string(s.priority)));
  w.Close(1, u"Settings");
}

}  // namespace

// Returns UTF-16 units without a byte-order mark; SaveTask adds the mark when it turns them into
// bytes. The declaration names UTF-16 to match that file.
std::u16string WriteTaskXml(const Definition& d) {
  Writer w;
  w.text() += u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n";
  w.Open(0, u"Task",
         u" version=\"" + std::u16string(VersionOf(d.settings.compatibility)) + u"\" xmlns=\"" +
             kNamespace + u"\"");
  w.Open(1, u"RegistrationInfo");
  const Registration& r = d.registration;
  w.Optional(2, u"Date", r.date);
  w.Optional(2, u"Author", r.author);
  w.Optional(2, u"Version", r.version);
  w.Optional(2, u"Description", r.description);
  w.Optional(2, u"URI", r.uri);
  w.Optional(2, u"Source", r.source);
  w.Optional(2, u"Documentation", r.documentation);
  w.Close(1, u"RegistrationInfo");
  w.Open(1, u"Triggers");
  for (const auto& trigger : d.triggers)
    WriteTrigger(w, *trigger);
  w.Close(1, u"Triggers");
  w.Open(1, u"Principals");
  // The id is what the Context attribute of Actions below refers to, so the two literals have to
  // stay the same.
  w.Open(2, u"Principal", u" id=\"Author\"");
  w.Optional(3, u"UserId", d.principal.user_id);
  // There is no XML word for a service-account logon: such a principal has no LogonType.
  static const std::map<TASK_LOGON_TYPE, std::u16string> logon_words = {
      {TASK_LOGON_S4U, u"S4U"},
      {TASK_LOGON_PASSWORD, u"Password"},
      {TASK_LOGON_INTERACTIVE_TOKEN, u"InteractiveToken"},
      {TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD, u"InteractiveTokenOrPassword"}};
  // The count() test comes before at(), so a logon type without a word is left out and does not
  // throw.
  if (d.principal.logon_type && logon_words.count(*d.principal.logon_type))
    w.Text(3, u"LogonType", logon_words.at(*d.principal.logon_type));
  w.Text(3, u"RunLevel",
         d.principal.run_level == TASK_RUNLEVEL_HIGHEST ? u"HighestAvailable" : u"LeastPrivilege");
  w.Close(2, u"Principal");
  w.Close(1, u"Principals");
  WriteSettings(w, d.settings);
  w.Open(1, u"Actions", u" Context=\"Author\"");
  // The actions keep the order of the vector, and ReadTaskXml appends them in document order, so
  // the sequence survives storing and loading.
  for (const auto& action : d.actions) {
    w.Open(2, u"Exec");
    w.Text(3, u"Command", action->path);
    w.Optional(3, u"Arguments", action->arguments);
    w.Optional(3, u"WorkingDirectory", action->working_directory);
    w.Close(2, u"Exec");
  }
  w.Close(1, u"Actions");
  w.Close(0, u"Task");
  // text() returns a reference, so without the move the whole document would be copied.
  return std::move(w.text());
}

namespace {

using Node = rapidxml::xml_node<char>;

// Copies the text out of the parse buffer, so the result may outlive the document. A null node
// gives an empty string, the same as an empty element; readers that must tell the two apart test
// the node first.
std::u16string TextOf(const Node* node) {
  return node ? ToUtf16(std::string(node->value(), node->value_size())) : std::u16string();
}

// Passes null through, so lookups can be nested, as in Child(Child(node, "ScheduleByDay"),
// "DaysInterval"), without a test at each level. Names are matched with case.
const Node* Child(const Node* node, const char* name) {
  return node ? node->first_node(name) : nullptr;
}

// Booleans are the lower-case words only, as the schema has them.
void ReadBool(const Node* parent, const char* name, bool& value) {
  // A missing element leaves the default that the caller's field already holds; a present one with
  // a word other than "true" gives false.
  if (const Node* node = Child(parent, name))
    value = TextOf(node) == u"true";
}

void ReadString(const Node* parent, const char* name, std::u16string& value) {
  // An element that is present but empty overwrites the default with an empty string; only a
  // missing one leaves it alone.
  if (const Node* node = Child(parent, name))
    value = TextOf(node);
}

// Returns null for a trigger this model cannot hold, and ReadTaskXml then leaves it out while the
// rest of the task still loads.
std::shared_ptr<Trigger> ReadTrigger(const Node* node) {
  auto trigger = std::make_shared<Trigger>();
  std::u16string tag = ToUtf16(node->name());
  bool known = false;
  // The table is keyed by type, so finding a type by its element name takes a walk through the
  // entries.
  for (const auto& [type, element] : TriggerElements()) {
    if (element == tag) {
      trigger->type = type;
      known = true;
    }
  }
  if (!known)
    return nullptr;
  if (trigger->type == TASK_TRIGGER_DAILY && !Child(node, "ScheduleByDay"))
    return nullptr;  // weekly and monthly calendars are not kept by this emulation
  if (auto* id = node->first_attribute("id"))
    trigger->id = ToUtf16(id->value());
  ReadBool(node, "Enabled", trigger->enabled);
  ReadString(node, "StartBoundary", trigger->start_boundary);
  ReadString(node, "EndBoundary", trigger->end_boundary);
  ReadString(node, "ExecutionTimeLimit", trigger->execution_time_limit);
  if (const Node* repetition = Child(node, "Repetition")) {
    ReadString(repetition, "Interval", trigger->repetition.interval);
    ReadString(repetition, "Duration", trigger->repetition.duration);
    ReadBool(repetition, "StopAtDurationEnd", trigger->repetition.stop_at_duration_end);
  }
  // Text that is not a number gives 0 from strtol, which FireTimes raises to one day.
  if (const Node* days = Child(Child(node, "ScheduleByDay"), "DaysInterval"))
    trigger->days_interval =
        static_cast<short>(std::strtol(ToUtf8(TextOf(days)).c_str(), nullptr, 10));
  return trigger;
}

void ReadSettings(const Node* node, Settings& s) {
  // Without a Settings element the defaults of the model stay.
  if (!node)
    return;
  std::u16string policy;
  ReadString(node, "MultipleInstancesPolicy", policy);
  // A missing or unknown policy word matches no entry and leaves the default in place.
  for (const auto& [value, name] : PolicyNames()) {
    if (name == policy)
      s.multiple_instances = value;
  }
  ReadBool(node, "DisallowStartIfOnBatteries", s.disallow_start_if_on_batteries);
  ReadBool(node, "StopIfGoingOnBatteries", s.stop_if_going_on_batteries);
  ReadBool(node, "AllowHardTerminate", s.allow_hard_terminate);
  ReadBool(node, "StartWhenAvailable", s.start_when_available);
  ReadBool(node, "RunOnlyIfNetworkAvailable", s.run_only_if_network_available);
  ReadBool(node, "AllowStartOnDemand", s.allow_demand_start);
  ReadBool(node, "Enabled", s.enabled);
  ReadBool(node, "Hidden", s.hidden);
  ReadBool(node, "RunOnlyIfIdle", s.run_only_if_idle);
  ReadBool(node, "WakeToRun", s.wake_to_run);
  ReadString(node, "ExecutionTimeLimit", s.execution_time_limit);
  if (const Node* priority = Child(node, "Priority"))
    s.priority = static_cast<int>(std::strtol(ToUtf8(TextOf(priority)).c_str(), nullptr, 10));
}

void ReadPrincipal(const Node* node, Principal& p) {
  if (!node)
    return;
  ReadString(node, "UserId", p.user_id);
  std::u16string logon;
  ReadString(node, "LogonType", logon);
  static const std::map<std::u16string, TASK_LOGON_TYPE> words = {
      {u"S4U", TASK_LOGON_S4U},
      {u"Password", TASK_LOGON_PASSWORD},
      {u"InteractiveToken", TASK_LOGON_INTERACTIVE_TOKEN},
      {u"InteractiveTokenOrPassword", TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD}};
  // A missing or unknown word leaves the logon type as it was, which is also how a service account
  // comes back from a file without LogonType.
  if (words.count(logon))
    p.logon_type = words.at(logon);
  std::u16string level;
  ReadString(node, "RunLevel", level);
  // Unlike the fields above, this one is always assigned: a missing RunLevel or any word other
  // than HighestAvailable gives the lower level.
  p.run_level = level == u"HighestAvailable" ? TASK_RUNLEVEL_HIGHEST : TASK_RUNLEVEL_LUA;
}

// A stored task is a few kilobytes; anything near these limits was not written by the Task
// Scheduler. The parser recurses once per nested element, so depth is checked before it runs.
constexpr std::size_t kMaxTaskXmlUnits = 1024 * 1024;
// WriteTaskXml itself goes no deeper than five levels, for example Task, Triggers, a trigger,
// Repetition, Interval.
constexpr int kMaxTaskXmlDepth = 32;

// Whether some element lies deeper than kMaxTaskXmlDepth. Markup that is not an element
// (comments, CDATA, declarations, processing instructions) and quoted attribute values are
// skipped; the count errs on the deep side.
bool NestedTooDeeply(std::string_view text) {
  // The number of elements open at position i. Each pass handles one markup item that starts at a
  // '<' and moves i past it.
  int depth = 0;
  for (std::size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i)) {
    std::string_view rest = text.substr(i);
    // Comments, CDATA and processing instructions may contain '<' and '>' of their own, so each is
    // skipped to its own terminator. An empty end means a tag or another declaration, which ends
    // at the next '>'.
    std::string_view end = rest.rfind("<!--", 0) == 0        ? "-->"
                           : rest.rfind("<![CDATA[", 0) == 0 ? "]]>"
                           : rest.rfind("<?", 0) == 0        ? "?>"
                                                             : "";
    if (!end.empty() || rest.rfind("<!", 0) == 0 || rest.rfind("</", 0) == 0) {
      // The depth is not allowed below zero; otherwise stray closing tags at the front would buy
      // room for deeper nesting later.
      if (rest.rfind("</", 0) == 0 && depth > 0)
        --depth;
      std::size_t close = text.find(end.empty() ? ">" : end, i + 2);
      // An item that is never closed moves i to the end of the text, where the next find returns
      // npos and the loop stops.
      i = close == std::string_view::npos ? text.size() : close + 1;
      continue;
    }
    // Counts the element before looking for its end, so the 33rd open level is refused at once.
    if (++depth > kMaxTaskXmlDepth)
      return true;
    char quote = 0;
    std::size_t j = i + 1;
    // Finds the '>' that ends the tag. One inside a quoted value, as in a="x>y", does not count,
    // and inside one kind of quote the other kind is an ordinary character.
    for (; j < text.size() && (quote != 0 || text[j] != '>'); ++j) {
      if (quote == 0 && (text[j] == '"' || text[j] == '\''))
        quote = text[j];
      else if (text[j] == quote)
        quote = 0;
    }
    // A slash right before the '>' means the element closes itself, so the level counted above is
    // taken back.
    if (j < text.size() && text[j - 1] == '/')
      --depth;
    i = j;
  }
  return false;
}

}  // namespace

// Reads what WriteTaskXml produces, in any element order, and reports failures as HRESULTs. It
// checks form only: a task without actions or with an empty command still loads, since those rules
// belong to Validate at registration.
HRESULT ReadTaskXml(std::u16string_view xml, Definition& d) {
  // Tested on the raw input, so oversized text is refused before any conversion or copy is made.
  if (xml.size() > kMaxTaskXmlUnits)
    return SCHED_E_MALFORMEDXML;
  std::string text = ToUtf8(xml);
  if (NestedTooDeeply(text))
    return SCHED_E_MALFORMEDXML;
  // LoadTask removes the mark of the file itself, but a U+FEFF still at the front of xml turns
  // into these three bytes in UTF-8.
  if (!text.empty() && text.rfind("\xEF\xBB\xBF", 0) == 0)
    text.erase(0, 3);
  // rapidxml parses in place: it needs a writable buffer ending in a null and writes into it.
  // Nodes and attributes point into this memory, so the buffer has to live as long as the
  // document.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  rapidxml::xml_document<char> document;
  try {
    document.parse<0>(buffer.data());
  } catch (const rapidxml::parse_error&) {
    return SCHED_E_MALFORMEDXML;
  }
  const Node* task = document.first_node("Task");
  if (!task)
    return SCHED_E_MALFORMEDXML;
  // rapidxml does not resolve namespaces, so xmlns is compared like an ordinary attribute, and a
  // root with a prefix would not be found as "Task" above.
  auto* ns = task->first_attribute("xmlns");
  if (!ns || ToUtf16(ns->value()) != kNamespace)
    return SCHED_E_NAMESPACE;
  // Reset only once the document is accepted: a failure above leaves the caller's definition
  // untouched, and from here on an element that is missing means the default and not a leftover
  // value.
  d = Definition();
  if (auto* version = task->first_attribute("version")) {
    // Relies on the compatibility constants being consecutive. "1.3" matches
    // TASK_COMPATIBILITY_V2_1; an unknown version matches nothing and leaves the default.
    for (int c = TASK_COMPATIBILITY_AT; c <= TASK_COMPATIBILITY_V2_4; ++c) {
      if (ToUtf16(version->value()) == VersionOf(static_cast<TASK_COMPATIBILITY>(c)))
        d.settings.compatibility = static_cast<TASK_COMPATIBILITY>(c);
    }
  }
  const Node* info = Child(task, "RegistrationInfo");
  Registration& r = d.registration;
  ReadString(info, "Date", r.date);
  ReadString(info, "Author", r.author);
  ReadString(info, "Version", r.version);
  ReadString(info, "Description", r.description);
  ReadString(info, "URI", r.uri);
  ReadString(info, "Source", r.source);
  ReadString(info, "Documentation", r.documentation);
  if (const Node* triggers = Child(task, "Triggers")) {
    for (const Node* node = triggers->first_node(); node; node = node->next_sibling()) {
      if (auto trigger = ReadTrigger(node))
        d.triggers.push_back(trigger);
    }
  }
  // Only the first Principal is read. If either element is missing, ReadPrincipal gets null and
  // keeps the defaults.
  ReadPrincipal(Child(Child(task, "Principals"), "Principal"), d.principal);
  ReadSettings(Child(task, "Settings"), d.settings);
  if (const Node* actions = Child(task, "Actions")) {
    // Only Exec elements become actions; an action of another kind is passed over without an
    // error.
    for (const Node* node = actions->first_node("Exec"); node; node = node->next_sibling("Exec")) {
      auto action = std::make_shared<ExecAction>();
      ReadString(node, "Command", action->path);
      ReadString(node, "Arguments", action->arguments);
      ReadString(node, "WorkingDirectory", action->working_directory);
      if (auto* id = node->first_attribute("id"))
        action->id = ToUtf16(id->value());
      d.actions.push_back(action);
    }
  }
  return S_OK;
}

}  // namespace glint::platform::tasks
