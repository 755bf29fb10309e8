#include "feedback/analytics/extraction.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <typeinfo>

#include "feedback/analytics/log_text_caps.h"

using namespace NativeAmf;

namespace {

void CountFold(const ExtractionSettings& settings, FoldOutcome outcome) {
  if (settings.fold_counts != nullptr)
    settings.fold_counts->Count(outcome);
}

enum class Next { kContinue, kStop };

// The text of a string value; a string value without payload is the empty text. Anything else
// (null and undefined included) is not text and is never used as one.
std::optional<std::string_view> TextOf(const AmfValue* value) {
  if (value == nullptr || value->type != kMarkerString)
    return std::nullopt;
  if (value->string == nullptr)
    return std::string_view();
  return std::string_view(value->string, textLength(value->string));
}

std::optional<std::int32_t> IntegerOf(const AmfValue* value) {
  if (value == nullptr || value->type != kMarkerInteger)
    return std::nullopt;
  return value->integer;
}

// Players send each API name once and then as a back-reference, which the reader hands out as
// the same shared string: its address finds the code without hashing the name again. A cached
// code is trusted only after the name is compared, so a reused address cannot mislead it.
int FindApiCode(const ApiCodeMap& api, const char* address, std::string_view text) {
  struct Cached {
    const char* address = nullptr;
    int code = 0;
  };
  static const std::array<std::string_view, kApiCount> names = [] {
    std::array<std::string_view, kApiCount> views;
    for (int i = 0; i < kApiCount; ++i)
      views[i] = ApiNameTable()[i];
    return views;
  }();
  thread_local std::array<Cached, 256> cache;
  Cached& slot = cache[(reinterpret_cast<std::uintptr_t>(address) >> 4) & 255];
  if (slot.address == address && slot.code != 0 && names[slot.code - 1] == text)
    return slot.code;
  int code = api.Find(text);
  if (code != 0)
    slot = {address, code};
  return code;
}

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

// One key/value pair of a session. A value of the wrong type is skipped: it is neither text nor
// a number, whatever the key.
void ApplyPair(std::string_view key,
               const AmfValue* value,
               const ExtractionSettings& settings,
               AnalyticsRecord& record) {
  TraceBuffer& trace = settings.trace;
  std::optional<std::string_view> text = TextOf(value);
  if (key == ".analytics.useragent") {
    record.key.os_name = settings.os_name;
    record.key.os_type = settings.os_type;
    if (text)
      record.key.user_agent.assign(*text);
  } else if (key == ".analytics.player.version") {
    if (text)
      record.key.player_version.assign(*text);
  } else if (key == ".analytics.wmode") {
    if (text)
      record.key.render_mode.assign(*text);
  } else if (key == ".analytics.glm.version" || key == ".analytics.cs.version") {
    std::optional<std::int32_t> number = IntegerOf(value);
    if (number && trace.enabled())
      TraceNumber(trace, *number);
    if (!number)
      trace.Write("\n");
    else if (key == ".analytics.glm.version" && *number >= 1 && *number <= 255)
      record.entry.counts[GlmVersionSlot(*number)] = 1;
    else if (key == ".analytics.cs.version" && (*number == 2 || *number == 3))
      record.entry.counts[ScriptVersionSlot(*number)] = 1;
    return;
  } else if (key == ".analytics.api") {
    if (int code = text ? FindApiCode(settings.api, value->string, *text) : 0; code != 0) {
      std::int32_t& slot = record.entry.counts[ApiSlot(code)];
      slot = SaturatingAdd(slot, 1);
    }
  } else if (key == ".analytics.log") {
    if (text)
      AddSessionLogText(record.entry.logs, *text);
  } else {
    trace.Write("\n");  // a key this version does not know: no value is shown
    return;
  }
  if (text)
    TraceText(trace, *text);
  else
    trace.Write("\n");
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

RecordMembers MembersOf(NativeObject* object, NativeClassInfo* info) {
  RecordMembers members;
  // The reader makes objects of stream-described classes (the only ones extraction's class list
  // knows) as GenericObjects, whose values are found by position without virtual calls or a
  // search by name. Each record is an object, so this saves a large share of a pass.
  if (typeid(*info) == typeid(GenericObjectClassInfo)) {
    const auto* generic_class = static_cast<const GenericObjectClassInfo*>(info);
    const auto* generic = static_cast<const GenericObject*>(object);
    members.count = generic_class->memberCount();
    if (members.count < 0 || members.count > 2)
      return members;
    members.has_key = members.count > 0;
    members.has_value = members.count > 1;
    if (members.has_key)
      members.key = generic->sealedValue(0);
    if (members.has_value)
      members.value = generic->sealedValue(generic_class->firstMemberNamedAs(1));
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
Next HandleObject(NativeObject* object,
                  const ExtractionSettings& settings,
                  AnalyticsRecord& record,
                  AnalyticsAggregate& aggregate) {
  NativeClassInfo* info = object->classInfo();
  if (info == nullptr)
    return Next::kContinue;
  RecordMembers members = MembersOf(object, info);
  if (members.count < 0 || members.count > 2)
    return Next::kStop;
  // Without a sealed member there is no key: the object is not a record and is skipped.
  if (!members.has_key)
    return Next::kContinue;
  std::optional<std::string_view> key = TextOf(members.key);
  if (!key)
    return Next::kStop;
  TraceBuffer& trace = settings.trace;
  trace.Write(*key);
  trace.Write(":");
  if (*key == ".tlm.version" || *key == ".tlm.meta" || *key == ".tlm.date") {
    TraceText(trace, "ignore");
    if (*key == ".tlm.version")
      CountFold(settings, FoldRecord(aggregate, record));
    return Next::kContinue;
  }
  // A one-member object of any other key carries no value: skipped, so that it can never be
  // taken for a record of another key.
  if (!members.has_value) {
    trace.Write("\n");
    return Next::kContinue;
  }
  ApplyPair(*key, members.value, settings, record);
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
  AnalyticsRecord record;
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
    settings.trace.Write("\n{\n");
    Next next = Next::kContinue;
    // A value cut short can read as a success with the reader's error set: both end the file.
    if (!readValue(input, *value) || input.failed()) {
      next = Next::kStop;
    } else if (value->type == kMarkerObject && value->object != nullptr) {
      // The payload of an object value is always a NativeObject (the reader makes it through its
      // class description); the cast is a plain one because every value of a file passes here.
      next = HandleObject(static_cast<NativeObject*>(value->object), settings, record, aggregate);
    }
    freeValue(value);
    settings.trace.Write("}\n");
    if (next == Next::kStop)
      break;
  }
  CountFold(settings, FoldRecord(aggregate, record));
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
