#include "feedback/analytics/extraction.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "feedback/analytics/key_text_entries.h"
#include "feedback/analytics/log_text_caps.h"
#include "feedback/analytics/session_fold.h"

using namespace NativeAmf;

namespace {

void CountFold(const ExtractionSettings& settings, FoldOutcome outcome) {
  if (settings.fold_counts != nullptr)
    settings.fold_counts->Count(outcome);
}

enum class Next { kContinue, kStop };

// Only a string value is text; anything else (null and undefined included) is never used as
// one.
bool IsText(const AmfValue* value) {
  return value != nullptr && value->type == kMarkerString;
}

// The text of a library string; null (a string value without payload) is the empty text.
std::string_view ViewOf(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text, textLength(text));
}

// The text of a string value, none for any other value.
std::optional<std::string_view> TextOf(const AmfValue* value) {
  if (!IsText(value))
    return std::nullopt;
  return ViewOf(value->string);
}

std::optional<std::int32_t> IntegerOf(const AmfValue* value) {
  if (value == nullptr || value->type != kMarkerInteger)
    return std::nullopt;
  return value->integer;
}

// The record keys extraction acts on.
enum class RecordKey : std::uint8_t {
  kOther,
  kUserAgent,
  kPlayerVersion,
  kRenderMode,
  kGlmVersion,
  kScriptVersion,
  kApi,
  kLog,
  kTlmVersion,
  kTlmOther,  // ".tlm.meta" and ".tlm.date": acknowledged, nothing else
};

RecordKey RecordKeyOf(std::string_view key) {
  static constexpr std::pair<std::string_view, RecordKey> kKeys[] = {
      {".analytics.useragent", RecordKey::kUserAgent},
      {".analytics.player.version", RecordKey::kPlayerVersion},
      {".analytics.wmode", RecordKey::kRenderMode},
      {".analytics.glm.version", RecordKey::kGlmVersion},
      {".analytics.cs.version", RecordKey::kScriptVersion},
      {".analytics.api", RecordKey::kApi},
      {".analytics.log", RecordKey::kLog},
      {".tlm.version", RecordKey::kTlmVersion},
      {".tlm.meta", RecordKey::kTlmOther},
      {".tlm.date", RecordKey::kTlmOther},
  };
  for (const auto& [text, meaning] : kKeys) {
    if (key == text)
      return meaning;
  }
  return RecordKey::kOther;
}

// The file's number of a log text and whether the text was cut to be kept.
struct LogTextNumber {
  std::uint32_t number;
  bool cut;
};

// What the shared texts of one file stand for, found once per text. Players send each key, API
// name and log text once and then as a back-reference, which the reader hands out as the same
// shared string: its address finds the meaning without comparing or hashing the text again. Each
// text met is held here until the file is done, so no other text can take its address
// meanwhile, and the file's log texts can point into it.
class SharedTextMeanings {
 public:
  SharedTextMeanings() = default;
  SharedTextMeanings(const SharedTextMeanings&) = delete;
  SharedTextMeanings& operator=(const SharedTextMeanings&) = delete;
  ~SharedTextMeanings() {
    for (Entry& entry : slots_)
      freeText(entry.text);
  }

  // The text is measured only the first time it is met.
  RecordKey KeyOf(char* text) {
    Entry* entry = EntryOf(text);
    if (entry == nullptr)
      return RecordKeyOf(ViewOf(text));
    if (!entry->key_known) {
      entry->key = RecordKeyOf(ViewOf(text));
      entry->key_known = true;
    }
    return entry->key;
  }
  // The API code of the text, 0 when the table does not hold it.
  int ApiCodeOf(const ApiCodeMap& api, char* text) {
    Entry* entry = EntryOf(text);
    if (entry == nullptr)
      return api.Find(ViewOf(text));
    if (entry->api_code < 0)
      entry->api_code = static_cast<std::int16_t>(api.Find(ViewOf(text)));
    return entry->api_code;
  }
  // The file's number of the log text, and whether it was cut.
  LogTextNumber LogTextOf(FileLogTexts& logs, char* text) {
    Entry* entry = EntryOf(text);
    if (entry == nullptr)
      return {logs.NumberOf(std::string_view()), false};
    if (entry->log_text < 0) {
      std::string_view sent = ViewOf(text);
      std::string_view kept = CapLogTextLength(sent);
      entry->log_text = static_cast<std::int32_t>(logs.NumberOf(kept));
      entry->log_text_cut = kept.size() != sent.size();
    }
    return {static_cast<std::uint32_t>(entry->log_text), entry->log_text_cut};
  }

 private:
  struct Entry {
    char* text = nullptr;  // held
    std::int32_t log_text = -1;
    std::int16_t api_code = -1;
    RecordKey key = RecordKey::kOther;
    bool key_known : 1 = false;
    bool log_text_cut : 1 = false;
  };

  // Null for a string value without payload (the empty text), which has no address to go by.
  Entry* EntryOf(char* text) {
    if (text == nullptr)
      return nullptr;
    if (!slots_.empty()) {
      std::size_t i = Home(text);
      for (; slots_[i].text != nullptr; i = (i + 1) & (slots_.size() - 1)) {
        if (slots_[i].text == text)
          return &slots_[i];
      }
      if (2 * (size_ + 1) <= slots_.size()) {
        slots_[i].text = shareText(text);
        ++size_;
        return &slots_[i];
      }
    }
    // A new text that the table has no room for: the table grows first.
    Grow();
    std::size_t i = Home(text);
    while (slots_[i].text != nullptr)
      i = (i + 1) & (slots_.size() - 1);
    slots_[i].text = shareText(text);
    ++size_;
    return &slots_[i];
  }
  std::size_t Home(const char* text) const {
    auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(text) >> 3);
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & (slots_.size() - 1);
  }
  void Grow() {
    std::vector<Entry> old(slots_.empty() ? 256 : 2 * slots_.size());
    old.swap(slots_);
    for (const Entry& entry : old) {
      if (entry.text == nullptr)
        continue;
      std::size_t i = Home(entry.text);
      while (slots_[i].text != nullptr)
        i = (i + 1) & (slots_.size() - 1);
      slots_[i] = entry;
    }
  }

  std::vector<Entry> slots_;
  std::size_t size_ = 0;
};

void TraceText(TraceBuffer& trace, std::string_view text) {
  trace.Write(" ");
  trace.Write(text);
  trace.Write("\n");
}

void TraceNumber(TraceBuffer& trace, std::int32_t number) {
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof(digits), number).ptr;
  TraceText(trace, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// What extraction keeps while it reads one file: the meanings of its shared texts, the record's
// shape by class, and the session being gathered with what folding it needs.
struct FileExtraction {
  explicit FileExtraction(const ExtractionSettings& settings)
      : settings(settings), tracing(settings.trace.enabled()) {}

  const ExtractionSettings& settings;
  // Whether the trace is built, asked once: every value of a file would ask it again.
  const bool tracing;
  SharedTextMeanings texts;
  // Class descriptions live as long as the file's reader, so the one records use is recognised
  // by its address; the record's value member is found once for it.
  const NativeClassInfo* generic_class = nullptr;
  std::int32_t generic_members = 0;
  std::int32_t value_position = 0;
  AnalyticsRecord record;
  FoldState fold;
  // The texts the session's key is read from (held), made into the record's key only when
  // the entry they went to before is not known.
  EntriesByKeyTexts::KeyTexts key_texts{};
  EntriesByKeyTexts entries;

  ~FileExtraction() { ClearKeyTexts(); }

  void SetKeyText(std::size_t part, char* text) {
    char* held = shareText(text);
    freeText(key_texts[part]);
    key_texts[part] = held;
  }
  void ClearKeyTexts() {
    for (char*& text : key_texts) {
      freeText(text);
      text = nullptr;
    }
  }
  // The key of the last record: records of one key mostly come in runs (a session's API names).
  const char* last_key_text = nullptr;
  RecordKey last_key = RecordKey::kOther;

  RecordKey KeyOf(char* text) {
    if (text != nullptr && text == last_key_text)
      return last_key;
    last_key = texts.KeyOf(text);
    last_key_text = text;
    return last_key;
  }

  // Sets a counter the session reports once.
  void SetCounter(int slot) {
    std::int32_t& counter = record.entry.counts[slot];
    if (counter == 0)
      fold.touched.push_back(static_cast<std::uint16_t>(slot));
    counter = 1;
  }
  // Counters of a session only ever grow by one from 0, held to the 32-bit range.
  void AddToCounter(int slot) {
    std::int32_t& counter = record.entry.counts[slot];
    if (counter == 0)
      fold.touched.push_back(static_cast<std::uint16_t>(slot));
    if (counter != std::numeric_limits<std::int32_t>::max())
      ++counter;
  }
  void Fold(AnalyticsAggregate& aggregate) {
    const AnalyticsAggregate::iterator* known =
        key_texts[0] != nullptr ? entries.Find(key_texts) : nullptr;
    if (known != nullptr) {
      fold.last = *known;
      fold.has_last = true;
      fold.key_is_last = true;
    } else {
      AnalyticsKey& key = record.key;
      key.user_agent.assign(ViewOf(key_texts[0]));
      key.player_version.assign(ViewOf(key_texts[1]));
      key.render_mode.assign(ViewOf(key_texts[2]));
      // Where the entry was seen: any session with a user agent gets the system's texts.
      if (!key.user_agent.empty()) {
        key.os_name = settings.os_name;
        key.os_type = settings.os_type;
      }
    }
    FoldOutcome outcome = FoldSession(aggregate, record, fold);
    if (known == nullptr && outcome == FoldOutcome::kFolded)
      entries.Remember(key_texts, fold.last);
    ClearKeyTexts();
    CountFold(settings, outcome);
  }
};

// A pair of a key that a session sends once or a few times (its key, its versions), counted
// into its record. A value of the wrong type is skipped.
[[gnu::noinline]] void CountSessionPair(RecordKey key,
                                        const AmfValue* value,
                                        FileExtraction& file) {
  switch (key) {
    case RecordKey::kUserAgent:
      if (IsText(value))
        file.SetKeyText(0, value->string);
      return;
    case RecordKey::kPlayerVersion:
      if (IsText(value))
        file.SetKeyText(1, value->string);
      return;
    case RecordKey::kRenderMode:
      if (IsText(value))
        file.SetKeyText(2, value->string);
      return;
    case RecordKey::kGlmVersion:
    case RecordKey::kScriptVersion: {
      std::optional<std::int32_t> number = IntegerOf(value);
      if (!number)
        return;
      if (key == RecordKey::kGlmVersion && *number >= 1 && *number <= 255)
        file.SetCounter(GlmVersionSlot(*number));
      else if (key == RecordKey::kScriptVersion && (*number == 2 || *number == 3))
        file.SetCounter(ScriptVersionSlot(*number));
      return;
    }
    default:
      return;
  }
}

// One key/value pair of a session, counted into its record. A value of the wrong type is
// skipped: it is neither text nor a number, whatever the key. Most pairs of a stream are API
// names and log texts, counted here without a call; shared texts are measured only when they
// are met for the first time.
void CountPair(RecordKey key, const AmfValue* value, FileExtraction& file) {
  if (key == RecordKey::kApi) {
    if (int code = IsText(value) ? file.texts.ApiCodeOf(file.settings.api, value->string) : 0;
        code != 0)
      file.AddToCounter(ApiSlot(code));
  } else if (key == RecordKey::kLog) {
    if (IsText(value)) {
      LogTextNumber log = file.texts.LogTextOf(file.fold.logs, value->string);
      file.fold.logs.AddToSession(log.number, log.cut);
    }
  } else {
    CountSessionPair(key, value, file);
  }
}

// What the trace shows of a pair's value: the number of a version key, the text of any other
// key this version knows, nothing for a value of the wrong type or a key it does not know.
void TracePair(RecordKey key, const AmfValue* value, TraceBuffer& trace) {
  std::optional<std::string_view> text = TextOf(value);
  switch (key) {
    case RecordKey::kGlmVersion:
    case RecordKey::kScriptVersion:
      if (std::optional<std::int32_t> number = IntegerOf(value))
        TraceNumber(trace, *number);
      else
        trace.Write("\n");
      return;
    case RecordKey::kUserAgent:
    case RecordKey::kPlayerVersion:
    case RecordKey::kRenderMode:
    case RecordKey::kApi:
    case RecordKey::kLog:
      if (text)
        TraceText(trace, *text);
      else
        trace.Write("\n");
      return;
    default:
      trace.Write("\n");
      return;
  }
}

// Counting and tracing apart: the trace is mostly off, and the counting is what every record
// of a pass goes through.
void ApplyPair(RecordKey key, const AmfValue* value, FileExtraction& file) {
  CountPair(key, value, file);
  if (file.tracing)
    TracePair(key, value, file.settings.trace);
}

// The sealed values a record is made of: the key (first member) and the value (second member),
// each as the object's member of that name would give it, so that a repeated member name reads
// the first member's value.
struct RecordMembers {
  std::int32_t count = 0;
  bool has_key = false;
  bool has_value = false;
  const AmfValue* key = nullptr;
  const AmfValue* value = nullptr;
};

RecordMembers MembersOf(NativeObject* object, NativeClassInfo* info, FileExtraction& file) {
  RecordMembers members;
  // The reader makes objects of stream-described classes (the only ones extraction's class list
  // knows) as GenericObjects, whose values are found by position without virtual calls or a
  // search by name. Each record is an object, so this saves a large share of a pass; the class
  // is looked at once, as every record of a file shares it.
  if (info != file.generic_class && typeid(*info) == typeid(GenericObjectClassInfo)) {
    const auto* generic_class = static_cast<const GenericObjectClassInfo*>(info);
    file.generic_class = info;
    file.generic_members = generic_class->memberCount();
    file.value_position = file.generic_members > 1 && file.generic_members <= 2
                              ? generic_class->firstMemberNamedAs(1)
                              : 0;
  }
  if (info == file.generic_class) {
    const auto* generic = static_cast<const GenericObject*>(object);
    members.count = file.generic_members;
    if (members.count < 0 || members.count > 2)
      return members;
    members.has_key = members.count > 0;
    members.has_value = members.count > 1;
    if (members.has_key)
      members.key = generic->sealedValue(0);
    if (members.has_value)
      members.value = generic->sealedValue(file.value_position);
    return members;
  }
  members.count = info->memberCount();
  if (members.count < 0 || members.count > 2)
    return members;
  const char* key_name = members.count > 0 ? info->memberName(0) : nullptr;
  const char* value_name = members.count > 1 ? info->memberName(1) : nullptr;
  members.has_key = key_name != nullptr;
  members.has_value = value_name != nullptr;
  if (members.has_key)
    members.key = object->sealedMember(key_name);
  if (members.has_value)
    members.value = object->sealedMember(value_name);
  return members;
}

// One decoded object. Objects of no class are skipped; a record shape the reader cannot trust
// (more than two sealed members, a key that is not text) ends the file.
Next HandleObject(NativeObject* object, FileExtraction& file, AnalyticsAggregate& aggregate) {
  NativeClassInfo* info = object->classInfo();
  if (info == nullptr)
    return Next::kContinue;
  RecordMembers members = MembersOf(object, info, file);
  if (members.count < 0 || members.count > 2)
    return Next::kStop;
  // Without a sealed member there is no key: the object is not a record and is skipped.
  if (!members.has_key)
    return Next::kContinue;
  if (!IsText(members.key))
    return Next::kStop;
  TraceBuffer& trace = file.settings.trace;
  if (file.tracing) {
    trace.Write(ViewOf(members.key->string));
    trace.Write(":");
  }
  RecordKey meaning = file.KeyOf(members.key->string);
  if (meaning == RecordKey::kTlmVersion || meaning == RecordKey::kTlmOther) {
    if (file.tracing)
      TraceText(trace, "ignore");
    if (meaning == RecordKey::kTlmVersion)
      file.Fold(aggregate);
    return Next::kContinue;
  }
  // A one-member object of any other key carries no value: skipped, so that it can never be
  // taken for a record of another key.
  if (!members.has_value) {
    if (file.tracing)
      trace.Write("\n");
    return Next::kContinue;
  }
  ApplyPair(meaning, members.value, file);
  return Next::kContinue;
}

}  // namespace

IntermediateDecoder::IntermediateDecoder(std::uint32_t capacity)
    : classes_(15, VarHashTable::kCaseSensitive),
      context_(&table_, &lookup_, &classes_, nullptr),
      input_(std::make_unique<DataInputBuffer>(&context_, capacity)) {}

IntermediateDecoder::~IntermediateDecoder() {
  // The reader goes first; the lookup then releases what the file's values left alive.
  input_.reset();
}

void IntermediateDecoder::Extract(const ExtractionSettings& settings,
                                  AnalyticsAggregate& aggregate) {
  FileExtraction file(settings);
  const bool tracing = file.tracing;
  DataInputBuffer& input = *input_;
  // The whole file is in the ring: declaring its end lets the reader look ahead once and free
  // every object that nothing refers back to as soon as it has been handled, which keeps a pass
  // near the size of the file instead of holding every record to the end.
  if (!input.inputEnded())
    input.endOfInput();
  while (input.available() > 0) {
    AmfValue* value = newValue();
    if (value == nullptr)
      break;
    if (tracing)
      settings.trace.Write("\n{\n");
    Next next = Next::kContinue;
    // A value cut short can read as a success with the reader's error set: both end the file.
    if (!readValue(input, *value) || input.failed()) {
      next = Next::kStop;
    } else if (value->type == kMarkerObject && value->object != nullptr) {
      // The payload of an object value is always a NativeObject (the reader makes it through its
      // class description); the cast is a plain one because every value of a file passes here.
      next = HandleObject(static_cast<NativeObject*>(value->object), file, aggregate);
    }
    freeValue(value);
    if (tracing)
      settings.trace.Write("}\n");
    if (next == Next::kStop)
      break;
  }
  file.Fold(aggregate);
}

void ExtractRecords(const std::uint8_t* data,
                    std::size_t size,
                    const ExtractionSettings& settings,
                    AnalyticsAggregate& aggregate) {
  if (size == 0 || size > UINT32_MAX)
    return;
  IntermediateDecoder decoder(static_cast<std::uint32_t>(size));
  if (decoder.input().write(data, static_cast<std::uint32_t>(size)) != size)
    return;
  decoder.Extract(settings, aggregate);
}
