// The .JOB binary format, written and read field by field in file order.
#include "platform/mstask/job_file.h"

#include <cstring>

namespace glint::platform::jobs {
namespace {

// The application name's length word follows the fixed section and the running instance count.
constexpr WORD kAppNameLengthOffset = kFixedLength + 2;

// Builds the file as one growing string, with numbers put in byte by byte so that the host's byte
// order does not matter. Writing only appends, except for SetWord, which fills in a value that was
// not known when its place was passed.
class Writer {
 public:
  void Word(WORD value) {
    bytes_ += static_cast<char>(value & 0xFF);
    bytes_ += static_cast<char>(value >> 8);
  }
  void Dword(DWORD value) {
    // The low word goes first, so 0x12345678 is stored as 78 56 34 12.
    Word(static_cast<WORD>(value & 0xFFFF));
    Word(static_cast<WORD>(value >> 16));
  }
  void Raw(const void* data, std::size_t size) {
    bytes_.append(static_cast<const char*>(data), size);
  }
  // A count of UTF-16 units including the terminating zero, then the units; an empty string is
  // a count of 0 and nothing else.
  void Text(const std::u16string& text) {
    // The cap leaves room for the terminating zero in the 16-bit count: 0xFFFE units give a count
    // of 0xFFFF. A text of three units takes 10 bytes: the count 4, the units and the zero.
    std::size_t units = std::min<std::size_t>(text.size(), 0xFFFE);
    if (units == 0) {
      Word(0);
      return;
    }
    Word(static_cast<WORD>(units + 1));
    for (std::size_t i = 0; i < units; ++i)
      Word(text[i]);
    Word(0);
  }
  // Both bytes must have been written already; this overwrites and never extends.
  void SetWord(std::size_t offset, WORD value) {
    bytes_[offset] = static_cast<char>(value & 0xFF);
    bytes_[offset + 1] = static_cast<char>(value >> 8);
  }
  std::size_t size() const { return bytes_.size(); }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// A cursor over bytes it does not own, which must outlive it. at_ never passes the end, so the
// subtraction bytes_.size() - at_ cannot wrap. A failed read may already have consumed a part,
// such as the low word of a Dword or the count of a Text, so callers stop at the first false.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool Word(WORD& value) {
    if (bytes_.size() - at_ < 2)
      return false;
    value = static_cast<WORD>(static_cast<unsigned char>(bytes_[at_]) |
                              (static_cast<unsigned char>(bytes_[at_ + 1]) << 8));
    at_ += 2;
    return true;
  }
  bool Dword(DWORD& value) {
    WORD low = 0, high = 0;
    if (!Word(low) || !Word(high))
      return false;
    value = low | (static_cast<DWORD>(high) << 16);
    return true;
  }
  bool Raw(void* data, std::size_t size) {
    if (bytes_.size() - at_ < size)
      return false;
    std::memcpy(data, bytes_.data() + at_, size);
    at_ += size;
    return true;
  }
  bool Text(std::u16string& text) {
    WORD count = 0;
    if (!Word(count))
      return false;
    text.clear();
    for (WORD i = 0; i < count; ++i) {
      WORD unit = 0;
      if (!Word(unit))
        return false;
      // A nonzero count that is fully read leaves the loop here, at its last unit, and only a
      // count of 0 reaches the return below. A count of 1 with a zero unit is therefore also an
      // empty text.
      if (i + 1 == count)
        return unit == 0;  // the count includes the terminating zero
      text += static_cast<char16_t>(unit);
    }
    return true;
  }
  // A 16-bit size and then that many bytes, the form that both the user data and the reserved data
  // have.
  bool Bytes(std::string& data) {
    WORD size = 0;
    if (!Word(size) || bytes_.size() - at_ < size)
      return false;
    data.assign(bytes_.substr(at_, size));
    at_ += size;
    return true;
  }
  std::size_t at() const { return at_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

void WriteSystemTime(Writer& w, const SYSTEMTIME& t) {
  // The day of the week stands between month and day, as in SYSTEMTIME; ReadSystemTime relies on
  // the same order.
  for (WORD value :
       {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds})
    w.Word(value);
}

bool ReadSystemTime(Reader& r, SYSTEMTIME& t) {
  return r.Word(t.wYear) && r.Word(t.wMonth) && r.Word(t.wDayOfWeek) && r.Word(t.wDay) &&
         r.Word(t.wHour) && r.Word(t.wMinute) && r.Word(t.wSecond) && r.Word(t.wMilliseconds);
}

// The UUID as its fields in little-endian order, then the eight bytes as they are.
void WriteGuid(Writer& w, const GUID& g) {
  w.Dword(g.Data1);
  w.Word(g.Data2);
  w.Word(g.Data3);
  w.Raw(g.Data4, 8);
}

bool ReadGuid(Reader& r, GUID& g) {
  DWORD data1 = 0;
  if (!r.Dword(data1) || !r.Word(g.Data2) || !r.Word(g.Data3) || !r.Raw(g.Data4, 8))
    return false;
  g.Data1 = data1;
  return true;
}

// A trigger, field by field, as the 48 bytes of TASK_TRIGGER. The type-specific words are
// the union's first three words; the fourth is padding.
void WriteTrigger(Writer& w, const TASK_TRIGGER& t) {
  // The fields written add up to the size stated here: 4 bytes of size and reserved, 16 of dates
  // and times, 16 of DWORDs, 8 of type-specific words and padding, and 4 at the end make 48.
  w.Word(kTriggerSize);
  w.Word(0);  // reserved
  for (WORD value : {t.wBeginYear, t.wBeginMonth, t.wBeginDay, t.wEndYear, t.wEndMonth, t.wEndDay,
                     t.wStartHour, t.wStartMinute})
    w.Word(value);
  w.Dword(t.MinutesDuration);
  w.Dword(t.MinutesInterval);
  w.Dword(t.rgFlags);
  w.Dword(static_cast<DWORD>(t.TriggerType));
  WORD specific[4] = {};
  // The union is copied as plain words whichever member is in use, so no case for each trigger
  // type is needed.
  std::memcpy(specific, &t.Type, sizeof(specific));
  w.Word(specific[0]);
  w.Word(specific[1]);
  w.Word(specific[2]);
  w.Word(0);  // padding
  w.Word(t.Reserved2);
  w.Word(t.wRandomMinutesInterval);
}

bool ReadTrigger(Reader& r, TASK_TRIGGER& t) {
  t = TASK_TRIGGER{};
  DWORD type = 0;
  WORD specific[4] = {};
  WORD padding = 0;
  bool ok = r.Word(t.cbTriggerSize) && r.Word(t.Reserved1) && r.Word(t.wBeginYear) &&
            r.Word(t.wBeginMonth) && r.Word(t.wBeginDay) && r.Word(t.wEndYear) &&
            r.Word(t.wEndMonth) && r.Word(t.wEndDay) && r.Word(t.wStartHour) &&
            r.Word(t.wStartMinute) && r.Dword(t.MinutesDuration) && r.Dword(t.MinutesInterval) &&
            r.Dword(t.rgFlags) && r.Dword(type) && r.Word(specific[0]) && r.Word(specific[1]) &&
            r.Word(specific[2]) && r.Word(padding) && r.Word(t.Reserved2) &&
            r.Word(t.wRandomMinutesInterval);
  // Triggers follow each other without a gap, so another size would mean that the next one starts
  // elsewhere than the reader stands.
  if (!ok || t.cbTriggerSize != kTriggerSize)
    return false;
  t.Reserved1 = 0;  // ignored when read
  // Any type number passes here; the range is tested by CheckTrigger.
  t.TriggerType = static_cast<TASK_TRIGGER_TYPE>(type);
  // The padding word was read into a variable of its own, so the fourth word copied is 0 whatever
  // the file held.
  std::memcpy(&t.Type, specific, sizeof(specific));
  return true;
}

bool ValidDate(WORD year, WORD month, WORD day) {
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it serves as an index into kDays.
  if (year < 1601 || month < 1 || month > 12 || day < 1)
    return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The table holds 29 for February and this line takes the day away in common years: February 29
  // is refused for 1900, which is divisible by 100 but not by 400, and accepted for 2000.
  int last = month == 2 && !leap ? 28 : kDays[month - 1];
  return day <= last;
}

}  // namespace

std::string EncodeJob(const Job& job) {
  Writer w;
  w.Word(job.product_version);
  w.Word(job.file_version);
  WriteGuid(w, job.uuid);
  // The fields up to last_run take 4 + 16 + 4 + 8 + 20 + 16 = 68 bytes and running_instances 2
  // more, so the application's count lands at 70. Adding or moving a field above it would break
  // this constant.
  w.Word(kAppNameLengthOffset);
  std::size_t trigger_offset_at = w.size();
  w.Word(0);  // the trigger offset, known once the strings are written
  w.Word(job.error_retry_count);
  w.Word(job.error_retry_interval);
  w.Word(job.idle_deadline);
  w.Word(job.idle_wait);
  w.Dword(job.priority);
  w.Dword(job.max_run_time_ms);
  w.Dword(job.exit_code);
  w.Dword(static_cast<DWORD>(job.status));
  w.Dword(job.flags);
  WriteSystemTime(w, job.last_run);
  w.Word(job.running_instances);
  for (const auto* text :
       {&job.application, &job.parameters, &job.working_directory, &job.author, &job.comment})
    w.Text(*text);
  std::size_t user_size = std::min<std::size_t>(job.user_data.size(), 0xFFFF);
  w.Word(static_cast<WORD>(user_size));
  w.Raw(job.user_data.data(), user_size);
  // The size word is written in either case, 8 or 0, because DecodeJob reads one before it goes on
  // and refuses other sizes.
  if (job.reserved) {
    w.Word(8);
    w.Dword(static_cast<DWORD>(job.reserved->first));
    w.Dword(job.reserved->second);
  } else {
    w.Word(0);
  }
  // The offset leads to the trigger count, not to the first trigger. With empty strings, no user
  // data and no reserved data it is 70 + 10 + 2 + 2 = 84.
  w.SetWord(trigger_offset_at, static_cast<WORD>(w.size()));
  w.Word(static_cast<WORD>(job.triggers.size()));
  for (const auto& trigger : job.triggers)
    WriteTrigger(w, trigger);
  return std::move(w.bytes());
}

HRESULT DecodeJob(std::string_view bytes, Job& job) {
  // With 70 bytes present the reads of the fixed section cannot run out, which is why the results
  // of the first two are dropped.
  if (bytes.size() < kFixedLength + 2)
    return SCHED_E_INVALID_TASK;
  Reader r(bytes);
  // Everything is decoded into a local job that is moved out at the very end, so the caller's job
  // is untouched by a failure.
  Job j;
  WORD app_offset = 0, trigger_offset = 0;
  DWORD status = 0;
  (void)r.Word(j.product_version);
  (void)r.Word(j.file_version);
  // The version is tested before the other fields are interpreted, so a file of another version is
  // reported as such and not as damaged.
  if (j.file_version != kFileVersion)
    return SCHED_E_UNKNOWN_OBJECT_VERSION;
  bool ok = ReadGuid(r, j.uuid) && r.Word(app_offset) && r.Word(trigger_offset) &&
            r.Word(j.error_retry_count) && r.Word(j.error_retry_interval) &&
            r.Word(j.idle_deadline) && r.Word(j.idle_wait) && r.Dword(j.priority) &&
            r.Dword(j.max_run_time_ms) && r.Dword(j.exit_code) && r.Dword(status) &&
            r.Dword(j.flags) && ReadSystemTime(r, j.last_run) && r.Word(j.running_instances);
  j.status = static_cast<HRESULT>(status);
  // The strings are found through the offset the file gives, as a reader of the format must.
  if (!ok || app_offset < kAppNameLengthOffset || app_offset > bytes.size())
    return SCHED_E_INVALID_TASK;
  // An offset above 70 is followed as well, skipping the bytes between. An offset equal to the
  // file's size passes the test above, but leaves an empty view in which the first Text fails.
  Reader v(bytes.substr(app_offset));
  ok = v.Text(j.application) && v.Text(j.parameters) && v.Text(j.working_directory) &&
       v.Text(j.author) && v.Text(j.comment) && v.Bytes(j.user_data);
  std::string reserved;
  if (!ok || !v.Bytes(reserved) || (reserved.size() != 0 && reserved.size() != 8))
    return SCHED_E_INVALID_TASK;
  if (reserved.size() == 8) {
    Reader rr(reserved);
    DWORD error = 0, flags = 0;
    (void)rr.Dword(error);
    (void)rr.Dword(flags);
    j.reserved = std::make_pair(static_cast<HRESULT>(error), flags);
  }
  if (trigger_offset > bytes.size())
    return SCHED_E_INVALID_TASK;
  // The triggers are found through their own offset, not from where the strings ended.
  Reader t(bytes.substr(trigger_offset));
  WORD count = 0;
  if (!t.Word(count))
    return SCHED_E_INVALID_TASK;
  // The count is a WORD, so at most 65535 triggers are allocated before the reads show whether the
  // bytes are there.
  j.triggers.resize(count);
  for (auto& trigger : j.triggers) {
    if (!ReadTrigger(t, trigger))
      return SCHED_E_INVALID_TASK;
  }
  job = std::move(j);
  return S_OK;
}

HRESULT CheckTrigger(const TASK_TRIGGER& t) {
  if (!ValidDate(t.wBeginYear, t.wBeginMonth, t.wBeginDay) || t.wStartHour > 23 ||
      t.wStartMinute > 59)
    return E_INVALIDARG;
  // The end date is looked at only when its flag is set; without the flag it may hold anything,
  // zeros included.
  if ((t.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE) &&
      !ValidDate(t.wEndYear, t.wEndMonth, t.wEndDay))
    return E_INVALIDARG;
  if (t.rgFlags & ~(TASK_TRIGGER_FLAG_HAS_END_DATE | TASK_TRIGGER_FLAG_KILL_AT_DURATION_END |
                    TASK_TRIGGER_FLAG_DISABLED))
    return E_INVALIDARG;
  // A repetition runs inside its duration: the interval must be shorter.
  if (t.MinutesInterval != 0 && t.MinutesInterval >= t.MinutesDuration)
    return E_INVALIDARG;
  // The comparison takes the types as one unbroken range from ONCE to AT_LOGON. Of these, only
  // daily and weekly triggers have their type-specific values tested below.
  if (t.TriggerType < TASK_TIME_TRIGGER_ONCE || t.TriggerType > TASK_EVENT_TRIGGER_AT_LOGON)
    return E_INVALIDARG;
  if (t.TriggerType == TASK_TIME_TRIGGER_DAILY && t.Type.Daily.DaysInterval == 0)
    return E_INVALIDARG;
  if (t.TriggerType == TASK_TIME_TRIGGER_WEEKLY &&
      (t.Type.Weekly.WeeksInterval == 0 || t.Type.Weekly.rgfDaysOfTheWeek == 0))
    return E_INVALIDARG;
  return S_OK;
}

}  // namespace glint::platform::jobs
