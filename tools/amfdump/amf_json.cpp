#include "tools/amfdump/amf_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "amf/amf.h"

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

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 when the bytes are not one.
size_t Utf8Length(const unsigned char* p, size_t left) {
  unsigned char c = p[0];
  size_t n;
  uint32_t min;
  uint32_t code;
  if (c < 0x80) {
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80, code = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, code = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  if (left < n) {
    return 0;
  }
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      return 0;
    }
    code = (code << 6) | (p[i] & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return n;
}

std::string Quote(const char* text) {
  std::string out = "\"";
  if (text == nullptr) {
    text = "";
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t left = std::strlen(text);
  char escape[8];
  while (left > 0) {
    unsigned char c = *p;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else if (c >= 0x80) {
      size_t n = Utf8Length(p, left);
      if (n == 0) {
        // Bytes that are not UTF-8 show as the code point of the byte value.
        std::snprintf(escape, sizeof escape, "\\u%04x", c);
        out += escape;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
        continue;
      }
    } else {
      out += static_cast<char>(c);
    }
    ++p;
    --left;
  }
  out += '"';
  return out;
}

std::string Number(double value) {
  if (std::isnan(value)) {
    return "\"NaN\"";
  }
  if (std::isinf(value)) {
    return value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  }
  char text[64];
  auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// Small pretty-printing JSON writer: one member or element per line, two-space indentation.
// With a sink it writes out as it goes, holding no more than a chunk of text at a time.
class Json {
 public:
  Json() = default;
  explicit Json(std::FILE* sink) : sink_(sink) {}
  ~Json() { flush(); }
  Json(const Json&) = delete;
  Json& operator=(const Json&) = delete;

  void open(char bracket) {
    separate();
    out_ += bracket;
    first_.push_back(true);
  }
  void close(char bracket) {
    bool empty = first_.back();
    first_.pop_back();
    if (!empty) {
      newline();
    }
    out_ += bracket;
    if (sink_ != nullptr && out_.size() >= kChunk) {
      flush();
    }
  }
  void flush() {
    if (sink_ != nullptr && !out_.empty()) {
      std::fwrite(out_.data(), 1, out_.size(), sink_);
      out_.clear();
    }
  }
  void key(const char* name) {
    separate();
    out_ += Quote(name);
    out_ += ": ";
    afterKey_ = true;
  }
  void raw(const std::string& text) {
    separate();
    out_ += text;
  }
  std::string& text() { return out_; }
  int depth() const { return static_cast<int>(first_.size()); }

 private:
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (first_.empty()) {
      return;
    }
    if (!first_.back()) {
      out_ += ',';
    }
    first_.back() = false;
    newline();
  }
  void newline() {
    out_ += '\n';
    out_.append(2 * first_.size(), ' ');
  }

  static constexpr size_t kChunk = 64 * 1024;
  std::FILE* sink_ = nullptr;
  std::string out_;
  std::vector<bool> first_;
  bool afterKey_ = false;
};

class Renderer {
 public:
  explicit Renderer(Json& json) : json_(json) {}
  ~Renderer() {
    for (auto& entry : ids_) {
      release(entry.first);
    }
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
        ids_.erase(object);
        rendered_.erase(object);
        release(object);
      }
    }
    numbered_.clear();
  }

 private:
  int idOf(RCObj* object) {
    auto found = ids_.emplace(object, nextId_);
    if (found.second) {
      ++nextId_;
      retain(object);
      numbered_.push_back(object);
    }
    return found.first->second;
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
        json_.key("type");
        json_.raw("\"undefined\"");
        json_.close('}');
        return;
      case kMarkerNull:
        json_.raw("null");
        return;
      case kMarkerFalse:
      case kMarkerTrue:
        json_.raw(value->type == kMarkerTrue ? "true" : "false");
        return;
      case kMarkerInteger:
        json_.raw(std::to_string(value->integer));
        return;
      case kMarkerDouble:
        json_.open('{');
        json_.key("type");
        json_.raw("\"double\"");
        json_.key("value");
        json_.raw(Number(value->number));
        json_.close('}');
        return;
      case kMarkerString:
        json_.raw(value->string == nullptr ? "null" : Quote(value->string));
        return;
      default:
        renderObject(valueObject(value), depth);
        return;
    }
  }

  // Opens {"type": ..., "id": n} for a complex value, or renders a cycle or elision marker and
  // returns false.
  bool begin(RCObj* object, const char* type, int depth) {
    int id = idOf(object);
    bool repeated = rendered_.count(object) != 0;
    if (depth >= kMaxDepth || (repeated && nodes_ > kMaxNodesPerValue)) {
      json_.open('{');
      json_.key("elided");
      json_.raw(std::to_string(id));
      json_.close('}');
      return false;
    }
    rendered_.insert(object);
    json_.open('{');
    json_.key("type");
    json_.raw(Quote(type));
    json_.key("id");
    json_.raw(std::to_string(id));
    return true;
  }

  void renderObject(RCObj* object, int depth) {
    if (object == nullptr) {
      json_.raw("null");
      return;
    }
    if (path_.count(object) != 0) {
      // A value that contains itself: shown as the id of the enclosing rendering.
      json_.open('{');
      json_.key("cycle");
      json_.raw(std::to_string(idOf(object)));
      json_.close('}');
      return;
    }
    if (auto* date = dynamic_cast<AmfDate*>(object)) {
      if (begin(object, "date", depth)) {
        json_.key("time");
        json_.raw(Number(date->time));
        json_.close('}');
      }
      return;
    }
    if (auto* xml = dynamic_cast<AmfXML*>(object)) {
      if (begin(object, "xml", depth)) {
        json_.key("document");
        json_.raw(xml->document ? "true" : "false");
        json_.key("text");
        json_.raw(Quote(xml->text));
        json_.close('}');
      }
      return;
    }
    if (auto* bytes = dynamic_cast<AmfBuffer*>(object)) {
      if (begin(object, "bytearray", depth)) {
        static const char kHex[] = "0123456789abcdef";
        std::string hex = "\"";
        for (uint32_t i = 0; i < bytes->size(); ++i) {
          hex += kHex[bytes->data()[i] >> 4];
          hex += kHex[bytes->data()[i] & 15];
        }
        json_.key("hex");
        json_.raw(hex + "\"");
        json_.close('}');
      }
      return;
    }
    path_.insert(object);
    if (auto* generic = dynamic_cast<GenericObject*>(object)) {
      renderGeneric(generic, depth);
    } else if (auto* array = dynamic_cast<AmfArray*>(object)) {
      renderArray(array, depth);
    } else if (auto* ints = dynamic_cast<AmfTypedArray<int>*>(object)) {
      renderNumbers(ints, "vector-int", depth);
    } else if (auto* uints = dynamic_cast<AmfTypedArray<unsigned>*>(object)) {
      renderNumbers(uints, "vector-uint", depth);
    } else if (auto* doubles = dynamic_cast<AmfTypedArray<double>*>(object)) {
      renderNumbers(doubles, "vector-double", depth);
    } else if (auto* objects = dynamic_cast<AmfTypedArray<AmfArray*>*>(object)) {
      renderObjectVector(objects, depth);
    } else if (auto* dictionary = dynamic_cast<AmfDictionaryImpl*>(object)) {
      renderDictionary(dictionary, depth);
    } else if (begin(object, "unknown", depth)) {
      json_.close('}');
    }
    path_.erase(object);
  }

  void renderGeneric(GenericObject* object, int depth) {
    if (!begin(object, "object", depth)) {
      return;
    }
    NativeClassInfo* classInfo = object->classInfo();
    json_.key("class");
    json_.raw(Quote(classInfo != nullptr ? classInfo->className() : ""));
    json_.key("dynamic");
    bool dynamic = classInfo != nullptr && classInfo->isDynamic();
    json_.raw(dynamic ? "true" : "false");
    json_.key("sealed");
    json_.open('[');
    for (int32_t i = 0; i < object->sealedCount(); ++i) {
      member(classInfo->memberName(i), object->sealedValue(i), depth);
    }
    json_.close(']');
    if (dynamic) {
      json_.key("members");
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
    json_.key("name");
    json_.raw(Quote(name));
    json_.key("value");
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
    if (!begin(array, "array", depth)) {
      return;
    }
    // Independent views: walking never moves the array's own read positions.
    AmfBuffer associative(array->privateContext(), array->associativeBuffer().data(),
                          array->associativeBuffer().size());
    json_.key("associative");
    json_.open('[');
    while (associative.available() > 0 && !associative.failed()) {
      char* key = nullptr;
      if (!associative.readStringValue(key)) {
        break;
      }
      json_.open('{');
      json_.key("key");
      json_.raw(Quote(key));
      freeText(key);
      json_.key("value");
      renderNext(associative, depth + 1);
      json_.close('}');
    }
    json_.close(']');
    AmfBuffer dense(array->privateContext(), array->denseBuffer().data(),
                    array->denseBuffer().size());
    json_.key("dense");
    json_.open('[');
    for (uint32_t i = 0; i < array->denseCount(); ++i) {
      renderNext(dense, depth + 1);
    }
    json_.close(']');
    json_.close('}');
  }

  template <typename T>
  void renderNumbers(AmfTypedArray<T>* vector, const char* type, int depth) {
    if (!begin(vector, type, depth)) {
      return;
    }
    json_.key("fixed");
    json_.raw(vector->fixed ? "true" : "false");
    json_.key("items");
    json_.open('[');
    for (uint32_t i = 0; i < vector->length; ++i) {
      if constexpr (sizeof(T) == 8) {
        json_.raw(Number(vector->elements[i]));
      } else {
        json_.raw(std::to_string(vector->elements[i]));
      }
    }
    json_.close(']');
    json_.close('}');
  }

  void renderObjectVector(AmfTypedArray<AmfArray*>* vector, int depth) {
    if (!begin(vector, "vector-object", depth)) {
      return;
    }
    json_.key("fixed");
    json_.raw(vector->fixed ? "true" : "false");
    json_.key("class");
    json_.raw(Quote(vector->typeName));
    json_.key("items");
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
    if (!begin(dictionary, "dictionary", depth)) {
      return;
    }
    json_.key("weakKeys");
    json_.raw(dictionary->weakKeys() ? "true" : "false");
    // Map order follows pointer hashes for object keys, which differ from run to run: entries
    // are sorted by their rendered key, then value, so the output is stable.
    std::vector<std::pair<std::string, std::string>> entries;
    dictionary->forEachEntry([&](AmfValue* key, AmfValue* value) {
      entries.emplace_back(renderAside(key, depth + 1), renderAside(value, depth + 1));
    });
    std::sort(entries.begin(), entries.end());
    json_.key("entries");
    json_.open('[');
    for (auto& [key, value] : entries) {
      json_.open('{');
      json_.key("key");
      json_.raw(key);
      json_.key("value");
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
    nested.ids_ = std::move(ids_);
    nested.path_ = std::move(path_);
    nested.rendered_ = std::move(rendered_);
    nested.numbered_ = std::move(numbered_);
    nested.nodes_ = nodes_;
    nested.nextId_ = nextId_;
    nested.render(value, depth);
    ids_ = std::move(nested.ids_);
    path_ = std::move(nested.path_);
    rendered_ = std::move(nested.rendered_);
    numbered_ = std::move(nested.numbered_);
    nodes_ = nested.nodes_;
    nextId_ = nested.nextId_;
    nested.ids_.clear();  // the holds went back with the ids
    std::string text = std::move(aside.text());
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
  std::unordered_map<RCObj*, int> ids_;
  std::unordered_set<RCObj*> path_;
  std::unordered_set<RCObj*> rendered_;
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
  return std::move(json.text());
}

namespace {

// Decodes every top-level value of `input` and renders the document into `json`.
DumpResult Dump(DataInputBuffer& input, Json& json) {
  DumpResult result;
  json.open('{');
  json.key("values");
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
  json.key("stop");
  json.raw(Quote(stop.c_str()));
  if (marker >= 0) {
    json.key("marker");
    json.raw(std::to_string(marker));
  }
  json.key("error");
  json.raw(std::to_string(result.error));
  json.key("errorName");
  json.raw(Quote(ErrorName(input.error())));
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
  result.json = std::move(json.text());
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
    json.text() += '\n';
  }
  return result;
}

}  // namespace AmfDump
