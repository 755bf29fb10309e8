#include "tools/amfdump/amf_json.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "amf/amf.h"
#include "tools/amfdump/json_writer.h"

namespace AmfDump {

namespace {

using namespace NativeAmf;

// Deeper structures are cut with an "elided" marker: a chain of back-references across values
// can be far deeper than anything the decoder nests.
constexpr int kMaxDepth = 200;
// Repeated references are shown in full; past this many rendered nodes per top-level value they
// are elided instead, so a small stream of shared references cannot expand exponentially.
constexpr size_t kMaxNodesPerValue = 200000;

const char* ErrorName(AmfReadError error) {
  switch (error) {
    case AmfReadError::None:
      return "None";
    case AmfReadError::BadData:
      return "BadData";
    case AmfReadError::EndOfData:
      return "EndOfData";
    case AmfReadError::OutOfMemory:
      return "OutOfMemory";
  }
  return "Unknown";
}

// What the dump knows of a complex value it numbered.
struct Numbered {
  RCObj* object = nullptr;  // null: a free slot
  int id = 0;
  bool rendered = false;  // printed in full once
  bool onPath = false;    // being printed: met again inside itself, it is a cycle
};

// Numbered values by address: an open-addressing table, since every complex value of a stream is
// looked up, entered and (once nothing can meet it again) removed, and a node-based map costs an
// allocation for each of them.
class NumberedObjects {
 public:
  Numbered* find(RCObj* object) {
    if (slots_.empty()) {
      return nullptr;
    }
    for (size_t i = home(object);; i = next(i)) {
      if (slots_[i].object == object) {
        return &slots_[i];
      }
      if (slots_[i].object == nullptr) {
        return nullptr;
      }
    }
  }
  // The entry of `object`, made with `id` when there is none (second: made now). The pointer
  // holds until the next insertion.
  std::pair<Numbered*, bool> insert(RCObj* object, int id) {
    if (2 * (size_ + 1) > slots_.size()) {
      grow();
    }
    size_t i = home(object);
    for (; slots_[i].object != nullptr; i = next(i)) {
      if (slots_[i].object == object) {
        return {&slots_[i], false};
      }
    }
    slots_[i] = Numbered{object, id, false, false};
    ++size_;
    return {&slots_[i], true};
  }
  // Linear probing without tombstones: the entries after the freed slot move back to where a
  // search from their home slot finds them.
  void erase(RCObj* object) {
    Numbered* found = find(object);
    if (found == nullptr) {
      return;
    }
    size_t hole = static_cast<size_t>(found - slots_.data());
    for (size_t i = next(hole); slots_[i].object != nullptr; i = next(i)) {
      size_t want = home(slots_[i].object);
      // The entry stays when its home lies cyclically in (hole, i].
      bool stays = hole <= i ? (hole < want && want <= i) : (hole < want || want <= i);
      if (!stays) {
        slots_[hole] = slots_[i];
        hole = i;
      }
    }
    slots_[hole] = Numbered();
    --size_;
  }
  template <typename Visit>
  void forEach(Visit visit) const {
    for (const Numbered& slot : slots_) {
      if (slot.object != nullptr) {
        visit(slot.object);
      }
    }
  }

 private:
  static constexpr size_t kInitialSlots = 1024;  // a power of two

  size_t home(RCObj* object) const {
    // Fibonacci hashing of the address; the low bits are alignment.
    uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object) >> 4);
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
  }
  size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }
  void grow() {
    std::vector<Numbered> old(slots_.empty() ? kInitialSlots : 2 * slots_.size());
    old.swap(slots_);
    for (const Numbered& slot : old) {
      if (slot.object != nullptr) {
        size_t i = home(slot.object);
        while (slots_[i].object != nullptr) {
          i = next(i);
        }
        slots_[i] = slot;
      }
    }
  }

  std::vector<Numbered> slots_;
  size_t size_ = 0;
};

// The kinds of complex value the dump prints.
enum class Kind {
  kDate,
  kXml,
  kByteArray,
  kObject,
  kArray,
  kVectorInt,
  kVectorUint,
  kVectorDouble,
  kVectorObject,
  kDictionary,
  kUnknown,
};

template <typename T>
bool IsExactly(const RCObj& object) {
  return typeid(object) == typeid(T);
}

// The general route: the first type in the dump's order that the object is.
Kind KindByCast(RCObj* object) {
  if (dynamic_cast<AmfDate*>(object) != nullptr) {
    return Kind::kDate;
  }
  if (dynamic_cast<AmfXML*>(object) != nullptr) {
    return Kind::kXml;
  }
  if (dynamic_cast<AmfBuffer*>(object) != nullptr) {
    return Kind::kByteArray;
  }
  if (dynamic_cast<GenericObject*>(object) != nullptr) {
    return Kind::kObject;
  }
  if (dynamic_cast<AmfArray*>(object) != nullptr) {
    return Kind::kArray;
  }
  if (dynamic_cast<AmfTypedArray<int>*>(object) != nullptr) {
    return Kind::kVectorInt;
  }
  if (dynamic_cast<AmfTypedArray<unsigned>*>(object) != nullptr) {
    return Kind::kVectorUint;
  }
  if (dynamic_cast<AmfTypedArray<double>*>(object) != nullptr) {
    return Kind::kVectorDouble;
  }
  if (dynamic_cast<AmfTypedArray<AmfArray*>*>(object) != nullptr) {
    return Kind::kVectorObject;
  }
  if (dynamic_cast<AmfDictionaryImpl*>(object) != nullptr) {
    return Kind::kDictionary;
  }
  return Kind::kUnknown;
}

// The marker a value was read under says what the reader made of it; the exact type is compared
// to be sure (one comparison, where a chain of casts across the object's bases costs many), and a
// value of any other type takes the general route.
Kind KindOf(RCObj* object, int32_t marker) {
  bool expected = false;
  Kind kind = Kind::kUnknown;
  switch (marker) {
    case kMarkerDate:
      kind = Kind::kDate, expected = IsExactly<AmfDate>(*object);
      break;
    case kMarkerXml:
    case kMarkerXmlDocument:
      kind = Kind::kXml, expected = IsExactly<AmfXML>(*object);
      break;
    case kMarkerByteArray:
      kind = Kind::kByteArray, expected = IsExactly<AmfBuffer>(*object);
      break;
    case kMarkerObject:
      kind = Kind::kObject, expected = IsExactly<GenericObject>(*object);
      break;
    case kMarkerArray:
      kind = Kind::kArray, expected = IsExactly<AmfArray>(*object);
      break;
    case kMarkerVectorInt:
      kind = Kind::kVectorInt, expected = IsExactly<AmfTypedArray<int>>(*object);
      break;
    case kMarkerVectorUint:
      kind = Kind::kVectorUint, expected = IsExactly<AmfTypedArray<unsigned>>(*object);
      break;
    case kMarkerVectorDouble:
      kind = Kind::kVectorDouble, expected = IsExactly<AmfTypedArray<double>>(*object);
      break;
    case kMarkerVectorObject:
      kind = Kind::kVectorObject, expected = IsExactly<AmfTypedArray<AmfArray*>>(*object);
      break;
    case kMarkerDictionary:
      kind = Kind::kDictionary, expected = IsExactly<AmfDictionaryImpl>(*object);
      break;
    default:
      break;
  }
  return expected ? kind : KindByCast(object);
}

// Library strings keep their length; other texts (class and member names) are short.
size_t LengthOf(const char* text) {
  return text == nullptr ? 0 : std::strlen(text);
}

class Renderer {
 public:
  explicit Renderer(Json& json) : json_(json) {}
  ~Renderer() {
    objects_.forEach([](RCObj* object) { release(object); });
  }
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  void topLevel(const AmfValue& value) {
    nodes_ = 0;
    render(&value, 0);
  }

  // Called once the top-level value just rendered was freed. Ids are kept by object address, so
  // the renderer holds every object it numbered: no other object can take its address while its id
  // is known. An object that only the renderer still holds can never be met again (nothing refers
  // back to it): its id is forgotten and it is let go, parents before the children they hold. An
  // object in a cycle group stays held to the end.
  void settle() {
    for (RCObj* object : numbered_) {
      if (groupOf(object) == nullptr && object->refCount == 1) {
        objects_.erase(object);
        release(object);
      }
    }
    numbered_.clear();
  }

 private:
  // The entry of `object`, numbered now when it has none. Holds until the next numbering.
  Numbered& numberOf(RCObj* object) {
    auto [entry, added] = objects_.insert(object, nextId_);
    if (added) {
      ++nextId_;
      retain(object);
      numbered_.push_back(object);
    }
    return *entry;
  }

  void render(const AmfValue* value, int depth) {
    ++nodes_;
    if (value == nullptr) {
      json_.raw("null");
      return;
    }
    switch (value->type) {
      case kMarkerUndefined:
        json_.open('{');
        json_.key("\"type\"");
        json_.raw("\"undefined\"");
        json_.close('}');
        return;
      case kMarkerNull:
        json_.raw("null");
        return;
      case kMarkerFalse:
      case kMarkerTrue:
        json_.boolean(value->type == kMarkerTrue);
        return;
      case kMarkerInteger:
        json_.integer(value->integer);
        return;
      case kMarkerDouble:
        json_.open('{');
        json_.key("\"type\"");
        json_.raw("\"double\"");
        json_.key("\"value\"");
        json_.number(value->number);
        json_.close('}');
        return;
      case kMarkerString:
        if (value->string == nullptr) {
          json_.raw("null");
        } else {
          json_.string(value->string, textLength(value->string));
        }
        return;
      default:
        renderObject(valueObject(value), value->type, depth);
        return;
    }
  }

  // Opens {"type": ..., "id": n} for a complex value, or renders an elision marker and returns
  // false. `type` is the type's name with its quotes.
  bool begin(RCObj* object, std::string_view type, int depth) {
    Numbered& entry = numberOf(object);
    if (depth >= kMaxDepth || (entry.rendered && nodes_ > kMaxNodesPerValue)) {
      json_.open('{');
      json_.key("\"elided\"");
      json_.integer(entry.id);
      json_.close('}');
      return false;
    }
    entry.rendered = true;
    json_.open('{');
    json_.key("\"type\"");
    json_.raw(type);
    json_.key("\"id\"");
    json_.integer(entry.id);
    return true;
  }

  void renderObject(RCObj* object, int32_t marker, int depth) {
    if (object == nullptr) {
      json_.raw("null");
      return;
    }
    if (Numbered* entry = objects_.find(object); entry != nullptr && entry->onPath) {
      // A value that contains itself: shown as the id of the enclosing rendering.
      json_.open('{');
      json_.key("\"cycle\"");
      json_.integer(entry->id);
      json_.close('}');
      return;
    }
    Kind kind = KindOf(object, marker);
    switch (kind) {
      case Kind::kDate:
        if (begin(object, "\"date\"", depth)) {
          json_.key("\"time\"");
          json_.number(static_cast<AmfDate*>(object)->time);
          json_.close('}');
        }
        return;
      case Kind::kXml:
        if (begin(object, "\"xml\"", depth)) {
          const char* text = static_cast<AmfXML*>(object)->text;
          json_.key("\"document\"");
          json_.boolean(static_cast<AmfXML*>(object)->document);
          json_.key("\"text\"");
          json_.string(text != nullptr ? text : "", LengthOf(text));
          json_.close('}');
        }
        return;
      case Kind::kByteArray:
        if (begin(object, "\"bytearray\"", depth)) {
          json_.key("\"hex\"");
          renderHex(*static_cast<AmfBuffer*>(object));
          json_.close('}');
        }
        return;
      default:
        break;
    }
    // Only what can hold other values goes on the path; begin numbers it first, so a value met on
    // the path always has its entry.
    setOnPath(object, true);
    switch (kind) {
      case Kind::kObject:
        renderGeneric(static_cast<GenericObject*>(object), depth);
        break;
      case Kind::kArray:
        renderArray(static_cast<AmfArray*>(object), depth);
        break;
      case Kind::kVectorInt:
        renderNumbers(static_cast<AmfTypedArray<int>*>(object), "\"vector-int\"", depth);
        break;
      case Kind::kVectorUint:
        renderNumbers(static_cast<AmfTypedArray<unsigned>*>(object), "\"vector-uint\"", depth);
        break;
      case Kind::kVectorDouble:
        renderNumbers(static_cast<AmfTypedArray<double>*>(object), "\"vector-double\"", depth);
        break;
      case Kind::kVectorObject:
        renderObjectVector(static_cast<AmfTypedArray<AmfArray*>*>(object), depth);
        break;
      case Kind::kDictionary:
        renderDictionary(static_cast<AmfDictionaryImpl*>(object), depth);
        break;
      default:
        if (begin(object, "\"unknown\"", depth)) {
          json_.close('}');
        }
        break;
    }
    setOnPath(object, false);
  }

  // Marks or unmarks a value being printed. A value is numbered before anything inside it is
  // printed, so its entry exists by the time the mark comes off.
  void setOnPath(RCObj* object, bool onPath) {
    Numbered* entry = onPath ? &numberOf(object) : objects_.find(object);
    if (entry != nullptr) {
      entry->onPath = onPath;
    }
  }

  void renderHex(const AmfBuffer& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex(2 * size_t{bytes.size()} + 2, '"');
    for (uint32_t i = 0; i < bytes.size(); ++i) {
      hex[1 + 2 * i] = kHex[bytes.data()[i] >> 4];
      hex[2 + 2 * i] = kHex[bytes.data()[i] & 15];
    }
    json_.raw(hex);
  }

  void renderGeneric(GenericObject* object, int depth) {
    if (!begin(object, "\"object\"", depth)) {
      return;
    }
    NativeClassInfo* classInfo = object->classInfo();
    const char* className = classInfo != nullptr ? classInfo->className() : "";
    json_.key("\"class\"");
    json_.string(className != nullptr ? className : "", LengthOf(className));
    json_.key("\"dynamic\"");
    bool dynamic = classInfo != nullptr && classInfo->isDynamic();
    json_.boolean(dynamic);
    json_.key("\"sealed\"");
    json_.open('[');
    for (int32_t i = 0; i < object->sealedCount(); ++i) {
      member(classInfo->memberName(i), object->sealedValue(i), depth);
    }
    json_.close(']');
    if (dynamic) {
      json_.key("\"members\"");
      json_.open('[');
      for (int32_t i = 0; i < object->dynamicCount(); ++i) {
        member(object->dynamicName(i), object->dynamicValue(i), depth);
      }
      json_.close(']');
    }
    json_.close('}');
  }

  void member(const char* name, const AmfValue* value, int depth) {
    json_.open('{');
    json_.key("\"name\"");
    json_.string(name != nullptr ? name : "", LengthOf(name));
    json_.key("\"value\"");
    render(value, depth + 1);
    json_.close('}');
  }

  // Reads one value from a view of an array's bytes and renders it (null when none is there).
  void renderNext(AmfBuffer& view, int depth) {
    AmfValue value;
    if (!readValue(view, value)) {
      json_.raw("null");
      return;
    }
    render(&value, depth);
    if (value.type == kMarkerString) {
      freeText(value.string);
    } else if (RCObj* object = valueObject(&value)) {
      release(object);
    }
  }

  void renderArray(AmfArray* array, int depth) {
    if (!begin(array, "\"array\"", depth)) {
      return;
    }
    // Independent views: walking never moves the array's own read positions.
    AmfBuffer associative(array->privateContext(), array->associativeBuffer().data(),
                          array->associativeBuffer().size());
    json_.key("\"associative\"");
    json_.open('[');
    while (associative.available() > 0 && !associative.failed()) {
      char* key = nullptr;
      if (!associative.readStringValue(key)) {
        break;
      }
      json_.open('{');
      json_.key("\"key\"");
      json_.string(key != nullptr ? key : "", textLength(key));
      freeText(key);
      json_.key("\"value\"");
      renderNext(associative, depth + 1);
      json_.close('}');
    }
    json_.close(']');
    AmfBuffer dense(array->privateContext(), array->denseBuffer().data(),
                    array->denseBuffer().size());
    json_.key("\"dense\"");
    json_.open('[');
    for (uint32_t i = 0; i < array->denseCount(); ++i) {
      renderNext(dense, depth + 1);
    }
    json_.close(']');
    json_.close('}');
  }

  template <typename T>
  void renderNumbers(AmfTypedArray<T>* vector, std::string_view type, int depth) {
    if (!begin(vector, type, depth)) {
      return;
    }
    json_.key("\"fixed\"");
    json_.boolean(vector->fixed);
    json_.key("\"items\"");
    json_.open('[');
    for (uint32_t i = 0; i < vector->length; ++i) {
      if constexpr (sizeof(T) == 8) {
        json_.number(vector->elements[i]);
      } else {
        json_.integer(vector->elements[i]);
      }
    }
    json_.close(']');
    json_.close('}');
  }

  void renderObjectVector(AmfTypedArray<AmfArray*>* vector, int depth) {
    if (!begin(vector, "\"vector-object\"", depth)) {
      return;
    }
    json_.key("\"fixed\"");
    json_.boolean(vector->fixed);
    json_.key("\"class\"");
    const char* typeName = vector->typeName;
    json_.string(typeName != nullptr ? typeName : "", LengthOf(typeName));
    json_.key("\"items\"");
    json_.open('[');
    for (uint32_t i = 0; i < vector->length; ++i) {
      AmfArray* element = vector->elements[i];
      if (element == nullptr) {
        json_.raw("null");
        continue;
      }
      AmfBuffer view(element->privateContext(), element->denseBuffer().data(),
                     element->denseBuffer().size());
      renderNext(view, depth + 1);
    }
    json_.close(']');
    json_.close('}');
  }

  void renderDictionary(AmfDictionaryImpl* dictionary, int depth) {
    if (!begin(dictionary, "\"dictionary\"", depth)) {
      return;
    }
    json_.key("\"weakKeys\"");
    json_.boolean(dictionary->weakKeys());
    // Map order follows pointer hashes for object keys, which differ from run to run: entries
    // are sorted by their rendered key, then value, so the output is stable.
    std::vector<std::pair<std::string, std::string>> entries;
    dictionary->forEachEntry([&](AmfValue* key, AmfValue* value) {
      entries.emplace_back(renderAside(key, depth + 1), renderAside(value, depth + 1));
    });
    std::sort(entries.begin(), entries.end());
    json_.key("\"entries\"");
    json_.open('[');
    for (auto& [key, value] : entries) {
      json_.open('{');
      json_.key("\"key\"");
      json_.raw(key);
      json_.key("\"value\"");
      json_.raw(value);
      json_.close('}');
    }
    json_.close(']');
    json_.close('}');
  }

  // Renders into a separate document (for sorting), re-indented to where it will be placed.
  std::string renderAside(const AmfValue* value, int depth) {
    Json aside;
    Renderer nested(aside);
    // The nested renderer works on this one's numbering and hands it back (with the holds).
    std::swap(nested.objects_, objects_);
    std::swap(nested.numbered_, numbered_);
    nested.nodes_ = nodes_;
    nested.nextId_ = nextId_;
    nested.render(value, depth);
    std::swap(nested.objects_, objects_);
    std::swap(nested.numbered_, numbered_);
    nodes_ = nested.nodes_;
    nextId_ = nested.nextId_;
    std::string text = aside.take();
    std::string indent(2 * static_cast<size_t>(openLevels()) + 4, ' ');
    std::string out;
    for (char c : text) {
      out += c;
      if (c == '\n') {
        out += indent;
      }
    }
    return out;
  }

  int openLevels() const { return json_.depth(); }

  Json& json_;
  NumberedObjects objects_;
  std::vector<RCObj*> numbered_;  // numbered while rendering the current top-level value
  size_t nodes_ = 0;
  int nextId_ = 0;
};

}  // namespace

std::string RenderValue(const AmfValue& value) {
  Json json;
  {
    Renderer renderer(json);
    renderer.topLevel(value);
  }
  return json.take();
}

namespace {

// Decodes every top-level value of `input` and renders the document into `json`.
DumpResult Dump(DataInputBuffer& input, Json& json) {
  DumpResult result;
  json.open('{');
  json.key("\"values\"");
  json.open('[');
  std::string stop = "end";
  int marker = -1;
  {
    Renderer renderer(json);
    while (input.available() > 0) {
      AmfValue* value = newValue();
      bool ok = value != nullptr && readValue(input, *value);
      // A read can report success and still set the error (a double cut short reads as -1):
      // such a value is not whole and is not shown.
      if (ok && !input.failed()) {
        ++result.values;
        renderer.topLevel(*value);
      }
      freeValue(value);
      renderer.settle();
      if (input.failed()) {
        stop = "error";
        break;
      }
      if (!ok) {
        stop = "unsupported-marker";
        marker = input.pendingMarker();
        break;
      }
    }
  }
  result.error = static_cast<int32_t>(input.error());
  json.close(']');
  json.key("\"stop\"");
  json.string(stop.data(), stop.size());
  if (marker >= 0) {
    json.key("\"marker\"");
    json.integer(marker);
  }
  json.key("\"error\"");
  json.integer(result.error);
  json.key("\"errorName\"");
  const char* errorName = ErrorName(input.error());
  json.string(errorName, std::strlen(errorName));
  json.close('}');
  result.stoppedOnError = stop != "end";
  return result;
}

}  // namespace

// The decoding set-up of the feedback service: fresh lookup and table, a class list with no
// classes, no dictionary factory.
struct ServiceContext {
  ReferenceLookup lookup;
  ReferenceTable table;
  ClassListImpl classes{15, VarHashTable::kCaseSensitive};
  NativeAmfContext context{&table, &lookup, &classes, nullptr};
};

DumpResult DumpStream(const uint8_t* data, size_t size) {
  ServiceContext service;
  DumpResult result;
  Json json;
  {
    DataInputBuffer input(&service.context, static_cast<uint32_t>(size));
    if (size > 0) {
      (void)input.write(data, static_cast<uint32_t>(size));
    }
    input.endOfInput();
    result = Dump(input, json);
  }
  // Everything decoded is released with the lookup, class descriptions last.
  service.lookup.clearAll();
  result.json = json.take();
  result.json += '\n';
  return result;
}

std::unique_ptr<StreamDump> StreamDump::create(uint32_t capacity) {
  auto dump = std::unique_ptr<StreamDump>(new StreamDump());
  dump->service_ = std::make_shared<ServiceContext>();
  dump->input_ = std::make_unique<DataInputBuffer>(&dump->service_->context, capacity);
  if (dump->input_->capacity() < capacity) {
    return nullptr;
  }
  return dump;
}

StreamDump::~StreamDump() {
  input_.reset();
  service_.reset();
}

uint32_t StreamDump::feed(const uint8_t* data, uint32_t size) {
  return input_->write(data, size);
}

DumpResult StreamDump::writeTo(std::FILE* out) {
  input_->endOfInput();
  DumpResult result;
  {
    Json json(out);
    result = Dump(*input_, json);
    json.append("\n");
  }
  return result;
}

}  // namespace AmfDump
