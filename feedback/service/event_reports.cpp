/*
 * Writes the service's event log records. Each public function picks a message id and turns its
 * figures into text inserts, and Write sends them through one event source shared by the whole
 * process. Upload answers take a longer way: CountUploadAnswer adds them to atomic counters as
 * they arrive, and ReportSendingPass takes the totals and sets them back to zero, so it has to run
 * once at the end of each sending pass.
 */
#include "feedback/service/event_reports.h"

#include <atomic>
#include <vector>

#include "common/api_text.h"
#include "feedback/runtime/feedback_paths.h"
#include "messages/GlintPlayerFeedbackService.h"

namespace {

// Must equal the last part of the registry key in event_source_registration.cpp; under another
// name a viewer would not find the message texts.
constexpr char16_t kEventSource[] = u"TesselGlintPlayerFeedbackSvc";

// The process's event source, registered on first use and closed when the process ends.
class EventSource {
 public:
  EventSource() : handle_(RegisterEventSourceW(nullptr, ApiText(kEventSource))) {}
  ~EventSource() {
    if (handle_ != nullptr)
      (void)DeregisterEventSource(handle_);
  }
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// The record's level follows the severity that the message table gives its id.
WORD TypeOf(DWORD id) {
  // The top two bits of a message id hold its severity: 0xC0000005 >> 30 is 3, an error, and
  // 0x80000005 >> 30 is 2, a warning. Success and informational ids both fall to the default.
  switch (id >> 30) {
    case 3:
      return EVENTLOG_ERROR_TYPE;
    case 2:
      return EVENTLOG_WARNING_TYPE;
    default:
      return EVENTLOG_INFORMATION_TYPE;
  }
}

// Text that cannot be converted becomes "?" rather than being dropped, because inserts are matched
// to the message by position and a missing one would shift those after it.
std::u16string Text(const std::string& utf8) {
  std::u16string wide;
  return Utf8ToWide(utf8, wide) ? wide : u"?";
}

template <typename Number>
std::u16string Text(Number number) {
  return Text(std::to_string(number));
}

// A report that cannot be written changes nothing the service does: there is nowhere else to say
// so.
void Write(DWORD id, const std::vector<std::u16string>& inserts = {}) {
  // A function-local static, so the source is registered by the first record, and only once even
  // when two threads report together. If that registration fails, the handle stays null and every
  // later record is dropped too.
  static EventSource source;
  if (source.get() == nullptr)
    return;
  // Holds pointers into `inserts`, which outlives the ReportEventW call.
  std::vector<LPCWSTR> strings;
  for (const std::u16string& insert : inserts)
    strings.push_back(ApiText(insert));
  (void)ReportEventW(source.get(), TypeOf(id), 0, id, nullptr, static_cast<WORD>(strings.size()), 0,
                     strings.empty() ? nullptr : strings.data(), nullptr);
}

std::u16string MomentText(DecisionMoment moment) {
  return moment == DecisionMoment::kAtStart ? u"at start" : u"at the re-check";
}

std::atomic<std::uint64_t> g_accepted{0};
std::atomic<std::uint64_t> g_refused{0};
std::atomic<int> g_last_status{0};

}  // namespace

void ReportServiceStarted() {
  Write(MSG_SERVICE_STARTED);
}

void ReportServiceStopped() {
  Write(MSG_SERVICE_STOPPED);
}

void ReportStopEventFailed(DWORD error) {
  Write(MSG_STOP_EVENT_FAILED, {Text(error), Text(WindowsErrorName(error))});
}

void ReportWaitingForUser() {
  Write(MSG_WAITING_FOR_USER);
}

void ReportParticipates(int ticket, int threshold, const std::string& data_folder) {
  Write(MSG_PARTICIPATES, {Text(ticket), Text(threshold), Text(data_folder)});
}

void ReportOptedOut(DecisionMoment moment) {
  Write(MSG_OPTED_OUT, {MomentText(moment)});
}

void ReportNoConsent(DecisionMoment moment) {
  Write(MSG_NO_CONSENT, {MomentText(moment)});
}

void ReportAboveThreshold(DecisionMoment moment, int ticket, int threshold) {
  Write(MSG_ABOVE_THRESHOLD, {MomentText(moment), Text(ticket), Text(threshold)});
}

void ReportPolicyUnreadable(DecisionMoment moment) {
  Write(MSG_POLICY_UNREADABLE, {MomentText(moment)});
}

// The order matters: the other fields are looked at only when the policy was readable, and a
// disabled policy is reported as opted out even if consent is missing as well.
void ReportPolicyRefusal(const ParticipationPolicy& policy, DecisionMoment moment) {
  if (!policy.readable)
    ReportPolicyUnreadable(moment);
  else if (policy.disabled)
    ReportOptedOut(moment);
  else if (!policy.consent)
    ReportNoConsent(moment);
}

void ReportThresholdUnanswered() {
  Write(MSG_THRESHOLD_UNANSWERED);
}

void ReportProcessingPass(const ProcessingFigures& figures, const std::string& folder) {
  if (!figures.ran)
    return;
  Write(MSG_PROCESSING_PASS,
        {Text(figures.files), Text(figures.bytes), Text(figures.records), Text(figures.entries),
         Text(figures.summaries), Text(figures.oversized_files), Text(figures.capped_records),
         Text(figures.interrupted_files)});
  // Comes in addition to the pass record above, which is written even when the summaries could not
  // be.
  if (figures.write_error != 0)
    Write(MSG_SUMMARIES_FAILED,
          {Text(folder), Text(figures.write_error), Text(WindowsErrorName(figures.write_error))});
}

// Only 200 to 299 counts as accepted. A redirect such as 302 counts as refused, and so does 0, the
// status when no answer came.
void CountUploadAnswer(int status) {
  (status >= 200 && status <= 299 ? g_accepted : g_refused).fetch_add(1);
  g_last_status.store(status);
}

void ReportSendingPass(const SendingFigures& figures) {
  // Reading and clearing are one atomic step, so an answer counted by another thread meanwhile is
  // not lost but goes to the next pass.
  std::uint64_t accepted = g_accepted.exchange(0);
  std::uint64_t refused = g_refused.exchange(0);
  // A pass that sent and marked nothing leaves no record, unless a marking failed: then the zeros
  // are written as well.
  if (accepted + refused + figures.marked > 0 || !figures.marking_failed.empty())
    Write(MSG_SENDING_PASS, {Text(accepted), Text(refused), Text(figures.marked)});
  if (!figures.upload_failed.empty())
    Write(MSG_UPLOAD_FAILED, {Text(figures.upload_failed), Text(g_last_status.load())});
  if (!figures.marking_failed.empty())
    Write(MSG_MARKING_FAILED, {Text(figures.marking_failed), Text(figures.marking_error),
                               Text(WindowsErrorName(figures.marking_error))});
}

void ReportRetention(std::uint64_t deleted_files) {
  if (deleted_files > 0)
    Write(MSG_RETENTION, {Text(deleted_files)});
}

void ReportDataDeleted(const std::string& folder, DecisionMoment moment) {
  Write(MSG_DATA_DELETED, {Text(folder), MomentText(moment)});
}

void ReportFoldersFailed(const std::string& below, DWORD error) {
  Write(MSG_FOLDERS_FAILED, {Text(below), Text(error), Text(WindowsErrorName(error))});
}

void ReportListenFailed(DWORD error) {
  Write(MSG_LISTEN_FAILED, {Text(error), Text(WindowsErrorName(error))});
}
