/*
 * Turns a SessionPlan into one AMF3 byte stream. EncodeSessions drives a single RecordEncoder
 * through the sessions, and each record passes through BeginRecord before its value is appended.
 * The encoder's string table and class flag span the whole stream, so a later record can refer
 * back to earlier ones, and sessions cannot be encoded separately and then joined.
 */
#include "tools/player/session_stream.h"

#include "feedback/analytics/api_name_table.h"

namespace glint::player {
namespace {

constexpr char kInteger = 0x04;
constexpr char kString = 0x06;
constexpr char kObject = 0x0A;

}  // namespace

std::vector<std::string> DefaultApiNames() {
  // Taken from the service's own table by code, so that every default API record is one the
  // service counts (a name outside the table is dropped on arrival).
  constexpr int kCodes[] = {3, 2, 69, 59, 97};
  std::vector<std::string> names;
  // Codes count from 1 and the table from 0, so code 3 reads entry 2.
  for (int code : kCodes)
    names.emplace_back(ApiNameTable()[code - 1]);
  return names;
}

// Writes seven bits per byte, high bits first, with 0x80 marking that more follow: 300 becomes
// 0x82 0x2C. In the four-byte form the last byte carries eight bits. The mask keeps the low 29
// bits, so -1 is sent as four 0xFF bytes.
void RecordEncoder::U29(std::uint32_t value) {
  value &= 0x1FFFFFFF;
  if (value >= 0x200000) {
    out_.push_back(static_cast<char>(0x80 | (value >> 22)));
    out_.push_back(static_cast<char>(0x80 | ((value >> 15) & 0x7F)));
    out_.push_back(static_cast<char>(0x80 | ((value >> 8) & 0x7F)));
    out_.push_back(static_cast<char>(value & 0xFF));
    return;
  }
  if (value >= 0x4000)
    out_.push_back(static_cast<char>(0x80 | (value >> 14)));
  if (value >= 0x80)
    out_.push_back(static_cast<char>(0x80 | ((value >> 7) & 0x7F)));
  out_.push_back(static_cast<char>(value & 0x7F));
}

void RecordEncoder::StringBody(const std::string& text) {
  if (text.empty()) {
    U29(1);  // the empty string is never numbered
    return;
  }
  auto known = strings_.find(text);
  if (known != strings_.end()) {
    U29(known->second << 1);
    return;
  }
  // The index is the table size before insertion. The first record sends "k" and "v" first, so its
  // key gets index 2 and is later referred to as 2 << 1 = 4; a low bit of 1 marks an inline length
  // instead.
  strings_.emplace(text, static_cast<std::uint32_t>(strings_.size()));
  U29((static_cast<std::uint32_t>(text.size()) << 1) | 1);
  out_.insert(out_.end(), text.begin(), text.end());
}

// Leaves the record open after its key: the caller must append exactly one marked value next.
void RecordEncoder::BeginRecord(const std::string& key) {
  out_.push_back(kObject);
  if (class_sent_) {
    U29(0x01);  // class reference 0
  } else {
    U29(0x23);  // inline object, inline class, two sealed members
    StringBody("");
    StringBody("k");
    StringBody("v");
    class_sent_ = true;
  }
  out_.push_back(kString);
  StringBody(key);
}

void RecordEncoder::Text(const std::string& key, const std::string& value) {
  BeginRecord(key);
  out_.push_back(kString);
  StringBody(value);
}

void RecordEncoder::Number(const std::string& key, std::int32_t value) {
  BeginRecord(key);
  out_.push_back(kInteger);
  U29(static_cast<std::uint32_t>(value));
}

std::vector<char> EncodeSessions(const SessionPlan& plan) {
  RecordEncoder encoder;
  std::vector<std::string> apis = plan.apis.empty() ? DefaultApiNames() : plan.apis;
  std::size_t next_api = 0;
  for (int session = 0; session < plan.sessions; ++session) {
    encoder.Number(".tlm.version", 3);
    encoder.Text(".analytics.useragent", plan.user_agent);
    encoder.Text(".analytics.player.version", plan.player_version);
    encoder.Text(".analytics.wmode", plan.wmode);
    encoder.Number(".analytics.glm.version", plan.glm_version);
    encoder.Number(".analytics.cs.version", plan.cs_version);
    // `next_api` runs on across sessions: with five names and three records per session, the
    // second session starts at the fourth name.
    for (int i = 0; i < plan.api_records; ++i)
      encoder.Text(".analytics.api", apis[next_api++ % apis.size()]);
    for (const std::string& log : plan.logs)
      encoder.Text(".analytics.log", log);
  }
  return std::move(encoder.bytes());
}

}  // namespace glint::player
