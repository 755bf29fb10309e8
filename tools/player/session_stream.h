// The bytes a player sends: AMF3 analytics sessions. Each record is an object of one anonymous
// sealed class with two members (key, value); the class is sent inline once and referred to
// afterwards, and every string is sent inline once and by reference afterwards, as one encoder
// that lives as long as its connection would.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace glint::player {

struct SessionPlan {
  int sessions = 1;
  int api_records = 10;  // per session, cycling through `apis`
  std::vector<std::string> apis;
  std::vector<std::string> logs;  // each sent once per session
  std::string user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) GlintTestBrowser/1.0";
  std::string player_version = "32.0.0.1";
  std::string wmode = "direct";
  int glm_version = 10;
  int cs_version = 3;
};

// The API names sent when none are given (made-up classes of the player's scripting runtime).
std::vector<std::string> DefaultApiNames();

class RecordEncoder {
 public:
  void Text(const std::string& key, const std::string& value);
  void Number(const std::string& key, std::int32_t value);
  std::vector<char>& bytes() { return out_; }

 private:
  void BeginRecord(const std::string& key);
  void U29(std::uint32_t value);
  void StringBody(const std::string& text);

  std::vector<char> out_;
  std::unordered_map<std::string, std::uint32_t> strings_;
  bool class_sent_ = false;
};

// The whole stream of one connection.
std::vector<char> EncodeSessions(const SessionPlan& plan);

}  // namespace glint::player
